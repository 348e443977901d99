// The temporal upscaler's set-up and frame model on lavapipe: the render
// size, jitter sequence and output size each frame start decides, the preset
// file, the switches read at construction, and the FSR 4 status texts.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/fifo_guard.h"
#include "host/scoped_env.h"
#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_status_texts.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"
#include "video_core/texture_cache/texture_cache_fixture.h"
#include "common/captured_output.h"

// Named rather than anonymous: the folder's sources are compiled in batches.
namespace TemporalUpscalerTests {

using Test::ScopedEnv;
using Vulkan::TemporalUpscalerImpl;

// Scene targets that take the raster size they are given; the upscaler only
// sets and reads it here.
class SizedSceneTargets : public Vulkan::SceneTargets {
public:
    void NativeAccess(VideoCore::Image&, vk::AccessFlags2) override {}
    Extent RasterSize() const override {
        return size;
    }
    // Reports whether either edge differs: going from 1920x1080 to 1280x720 gives true, asking for
    // 1280x720 again gives false.
    bool SetSize(Extent extent) override {
        const bool changed = extent.width != size.width || extent.height != size.height;
        size = extent;
        return changed;
    }
    Extent size{1920, 1080};
};

class HostBits {
public:
    // Adds the bits to the process-wide mask and saves the whole old mask, not just the added
    // bits. Nested guards must therefore end in reverse order, as block scopes do.
    explicit HostBits(u64 bits) : saved{runtime_disabled_optimizations} {
        runtime_disabled_optimizations |= bits;
    }
    ~HostBits() {
        runtime_disabled_optimizations = saved;
    }

private:
    u64 saved;
};

// The preset file every upscaler of this process polls; its name is read once.
std::string PresetFilePath() {
    // The process id keeps test processes that run side by side from reading each other's presets.
    return (std::filesystem::temp_directory_path() /
            ("quarn_preset_" + std::to_string(::getpid()) + ".txt"))
        .string();
}

class TemporalUpscalerTest : public TextureCacheTest::TextureCacheFixture {
protected:
    static void SetUpTestSuite() {
        TextureCacheFixture::SetUpTestSuite();
        // Has to be set before the first upscaler of the process looks the name up, hence in the
        // suite's set-up and not in each test's.
        setenv("QUARN_PRESET_FILE", PresetFilePath().c_str(), 1);
    }
    void SetUp() override {
        TextureCacheFixture::SetUp();
        QuarnSettings::Values& v = QuarnSettings::Get();
        // The initializers follow the field order of Saved; reordering one without the other would
        // restore values into the wrong settings.
        saved = {v.upscaler.load(), v.preset.load(), v.output_res.load(), v.jitter.load()};
        // The common starting point: FSR 3.1, no reduction of the raster size, 1920x1080 output
        // and jitter on. Tests change just what they are about.
        v.upscaler = QuarnSettings::Fsr3;
        v.preset = 0;
        v.output_res = 1;
        v.jitter = true;
    }
    void TearDown() override {
        // The upscaler was built on the cache, runtime and scheduler of the base fixture, so it
        // has to be gone before the base tears those down.
        upscaler.reset();
        QuarnSettings::Values& v = QuarnSettings::Get();
        v.upscaler = saved.upscaler;
        v.preset = saved.preset;
        v.output_res = saved.output_res;
        v.jitter = saved.jitter;
        // A file left behind could be picked up by the upscaler of a later test in this process.
        // Removing a file that is not there is no error.
        std::filesystem::remove(PresetFilePath());
        TextureCacheFixture::TearDown();
    }

    TemporalUpscalerImpl& Make() {
        // The new upscaler is built before the old one is destroyed, so both exist for a moment. A
        // reference from an earlier call dangles once this returns.
        upscaler = std::make_unique<TemporalUpscalerImpl>(*instance, *scheduler, Cache(), *runtime,
                                                          camera, scene);
        return *upscaler;
    }

    struct Saved {
        s32 upscaler;
        s32 preset;
        s32 output_res;
        bool jitter;
    } saved{};
    // The upscaler is given references to the camera and the scene, so they are declared before it
    // and outlive it.
    Vulkan::CameraMotion camera;
    SizedSceneTargets scene;
    std::unique_ptr<TemporalUpscalerImpl> upscaler;
};

TEST_F(TemporalUpscalerTest, PresetsSetTheRasterSizeAndTheJitterPhases) {
    struct Case {
        s32 preset;
        u32 width, height, phases;
    };
    // The phase count is 8 times the square of the scale, rounded up. For 1280 it is 1.5 * 1.5 * 8
    // = 18; for 1130 the scale is 1.699, its square 2.887, and 23.1 becomes 24.
    for (const Case& c : {Case{0, 1920, 1080, 8}, Case{1, 1280, 720, 18}, Case{2, 1130, 636, 24},
                          Case{3, 960, 540, 32}, Case{4, 640, 360, 72}}) {
        SCOPED_TRACE(c.preset);
        QuarnSettings::Get().preset = c.preset;
        TemporalUpscalerImpl& up = Make();
        // The first start of a new upscaler reports a change even for preset 0, where the raster
        // size stays as it was.
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_EQ(up.RenderSize(), std::make_pair(c.width, c.height));
        EXPECT_EQ(scene.size.width, c.width);
        EXPECT_EQ(scene.size.height, c.height);
        EXPECT_EQ(QuarnSettings::Get().render_width.load(), static_cast<s32>(c.width));
        EXPECT_EQ(QuarnSettings::Get().render_height.load(), static_cast<s32>(c.height));
        EXPECT_EQ(up.RasterScaling(), c.preset != 0);
        EXPECT_EQ(up.JitterIndex(), 1u);
        // The first phase matches a Halton sequence in bases 2 and 3, centred on the pixel: 1/2 -
        // 1/2 = 0 and 1/3 - 1/2 = -1/6.
        EXPECT_FLOAT_EQ(up.JitterOffset()[0], 0.0f);
        EXPECT_NEAR(up.JitterOffset()[1], -1.0f / 6.0f, 1e-6f);
        // The rasterizer reads the packed form.
        EXPECT_EQ(up.jitter, std::bit_cast<u32>(up.JitterOffset()[0]) |
                                 (u64{std::bit_cast<u32>(up.JitterOffset()[1])} << 32));
        // The first start above was phase 1, so this loop ends on the last phase. Nothing changes
        // in between, so each start returns false.
        for (u32 frame = 2; frame <= c.phases; ++frame) {
            EXPECT_FALSE(up.OnFrameStart());
        }
        EXPECT_EQ(up.JitterIndex(), c.phases);
        up.OnFrameStart();
        // After the last phase the index wraps to 1, not 0: index 0 means that jitter is off.
        EXPECT_EQ(up.JitterIndex(), 1u);
    }
}

TEST_F(TemporalUpscalerTest, TaaRendersAtNativeSizeWhateverThePreset) {
    // With FSR 3.1 this preset would give 1130x636, so a native size below shows that TAA ignores
    // it.
    QuarnSettings::Get().preset = 2;
    QuarnSettings::Get().upscaler = QuarnSettings::Taa;
    TemporalUpscalerImpl& up = Make();
    up.OnFrameStart();
    EXPECT_EQ(up.RenderSize(), std::make_pair(1920u, 1080u));
    // Switching to FSR 3.1 changes the configuration and the raster size.
    QuarnSettings::Get().upscaler = QuarnSettings::Fsr3;
    EXPECT_TRUE(up.OnFrameStart());
    EXPECT_EQ(up.RenderSize(), std::make_pair(1130u, 636u));
    // History gathered at another raster size does not fit the new one, so the change asks for a
    // reset.
    EXPECT_TRUE(up.ResetHistory());
}

TEST_F(TemporalUpscalerTest, FirstFrameReportsTheLiveOutputResolution) {
    TemporalUpscalerImpl& up = Make();
    // Capturing starts after construction, because the constructor prints its own line and the
    // output is compared in full.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(up.OnFrameStart());
    EXPECT_FALSE(up.OnFrameStart());
    QuarnSettings::Get().output_res = 2;
    // The new setting takes effect at the next frame start. Three starts print two lines, since
    // the second start found nothing changed.
    EXPECT_TRUE(up.OnFrameStart());
    const std::string out = ::Test::CapturedStdout();
    EXPECT_EQ(out, "Output resolution: 1920x1080 (live)\nOutput resolution: 2560x1440 (live)\n");
    EXPECT_EQ(up.OutputSize(), std::make_pair(2560u, 1440u));
    EXPECT_TRUE(up.Scaled());
}

TEST_F(TemporalUpscalerTest, HistoryResetsAfterAFrameWithoutARun) {
    TemporalUpscalerImpl& up = Make();
    up.OnFrameStart();
    // No history exists yet, so the first frame has to start from a reset.
    EXPECT_TRUE(up.ResetHistory());
    // No run succeeded in the frame that ended.
    up.OnFrameStart();
    EXPECT_TRUE(up.ResetHistory());
}

TEST_F(TemporalUpscalerTest, JitterStaysOffWhileTheHostSwitchesItOff) {
    QuarnSettings::Get().preset = 2;
    TemporalUpscalerImpl& up = Make();
    {
        // The host mask is changed while the upscaler lives, so these bits must be looked at on
        // each frame start and not just at construction.
        HostBits no_jitter{TemporalUpscalerImpl::kNoJitterBit};
        for (int frame = 0; frame < 3; ++frame) {
            up.OnFrameStart();
            EXPECT_EQ(up.JitterIndex(), 0u);
            EXPECT_EQ(up.jitter, 0u);
        }
        // Switching the jitter off leaves the upscaler itself running.
        EXPECT_TRUE(up.Active());
    }
    {
        // The guard of the block above has ended, so this bit acts alone. The start returns true
        // because the raster size goes from 1130x636 back to native.
        HostBits no_upscaler{TemporalUpscalerImpl::kNoUpscalerBit};
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_FALSE(up.Active());
        EXPECT_EQ(up.jitter, 0u);
        EXPECT_EQ(up.RenderSize(), std::make_pair(1920u, 1080u));
    }
    // With both bits gone the preset applies again, and the jitter begins anew at phase 1 instead
    // of going on from an old index.
    EXPECT_TRUE(up.OnFrameStart());
    EXPECT_EQ(up.JitterIndex(), 1u);
}

TEST_F(TemporalUpscalerTest, UpscalerNoneLeavesEverythingAtNativeSize) {
    // Must be in place before Make, since the switch is read by the constructor.
    ScopedEnv none{"QUARN_UPSCALER", "none"};
    // An active FSR 3.1 would render at 960x540 with this preset, so the native size below proves
    // that it has no effect.
    QuarnSettings::Get().preset = 3;
    testing::internal::CaptureStdout();
    TemporalUpscalerImpl& up = Make();
    const std::string out = ::Test::CapturedStdout();
    EXPECT_EQ(out.find("FSR 3.1 available"), std::string::npos) << out;
    EXPECT_FALSE(up.enabled);
    EXPECT_FALSE(QuarnSettings::Get().fsr3_supported.load());
    testing::internal::CaptureStdout();
    up.OnFrameStart();
    ::Test::CapturedStdout();
    EXPECT_FALSE(up.Active());
    EXPECT_EQ(up.RenderSize(), std::make_pair(1920u, 1080u));
    EXPECT_FALSE(up.RasterScaling());
    EXPECT_EQ(up.jitter, 0u);
}

TEST_F(TemporalUpscalerTest, ConstructionReadsTheSwitches) {
    // The hash is read as hexadecimal without a prefix and printed padded to 16 digits.
    ScopedEnv before{"QUARN_UPSCALE_BEFORE_CS", "1234abcd"};
    testing::internal::CaptureStdout();
    TemporalUpscalerImpl& up = Make();
    const std::string out = ::Test::CapturedStdout();
    EXPECT_NE(out.find("Upscaler: FSR 3.1 available (on) on scene color before compute shader "
                       "000000001234abcd\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(up.SceneColorComputeHash(), 0x1234abcdu);
    EXPECT_TRUE(QuarnSettings::Get().fsr3_supported.load());
    EXPECT_FALSE(up.FixedRenderMode());
}

TEST_F(TemporalUpscalerTest, FixedRenderModeKeepsItsOutputAndBoundsTheSceneSize) {
    struct SizeCase {
        const char* output_env;
        u32 width, height;
    };
    // An output size needs two non-zero numbers: "2560x0" and "wide" both fall back to 1920x1080.
    for (const SizeCase& c : {SizeCase{"2560x1440", 2560, 1440}, SizeCase{"2560x0", 1920, 1080},
                              SizeCase{"wide", 1920, 1080}}) {
        SCOPED_TRACE(c.output_env);
        ScopedEnv render{"QUARN_RENDER_RES", "1600x900"};
        ScopedEnv output{"QUARN_OUTPUT_RES", c.output_env};
        TemporalUpscalerImpl& up = Make();
        EXPECT_TRUE(up.FixedRenderMode());
        up.OnFrameStart();
        // The live setting changes between two frame starts; in fixed mode the output size from
        // the environment must win over it.
        QuarnSettings::Get().output_res = 3;
        up.OnFrameStart();
        EXPECT_EQ(up.OutputSize(), std::make_pair(c.width, c.height));
        EXPECT_EQ(up.RenderSize(), std::make_pair(1600u, 900u));
        EXPECT_FALSE(up.RasterScaling());
        // 1600x900 differs from each of the output sizes in the table, so scaling is needed
        // although the raster size is left alone.
        EXPECT_TRUE(up.Scaled());
        // The next round must again start from the fixture's setting, or its change above would
        // change nothing.
        QuarnSettings::Get().output_res = 1;
    }

    struct BoundCase {
        u32 camera_w, camera_h;
        u32 width, height;
        u32 expect_w, expect_h;
    };
    ScopedEnv render{"QUARN_RENDER_RES", "1280x720"};
    TemporalUpscalerImpl& up = Make();
    // The camera's size counts when both edges are non-zero; otherwise the fixed 1280x720 is
    // taken. Each edge is then limited to the image: 1600x900 in an 800x3000 image gives 800x900.
    for (const BoundCase& c :
         {BoundCase{1600, 900, 4000, 3000, 1600, 900}, BoundCase{0, 900, 4000, 3000, 1280, 720},
          BoundCase{1600, 0, 4000, 3000, 1280, 720}, BoundCase{1600, 900, 800, 3000, 800, 900}}) {
        // The upscaler reads the camera through its reference, so no new frame start is needed
        // between the cases.
        camera.render_width = c.camera_w;
        camera.render_height = c.camera_h;
        EXPECT_EQ(up.SceneSize(c.width, c.height), std::make_pair(c.expect_w, c.expect_h))
            << c.camera_w << "x" << c.camera_h;
    }
}

TEST_F(TemporalUpscalerTest, SceneSizeOutsideFixedModeIsTheRenderSize) {
    QuarnSettings::Get().preset = 1;
    TemporalUpscalerImpl& up = Make();
    up.OnFrameStart();
    // A size that fixed mode would take from the camera. Here it must be ignored in favour of the
    // preset's 1280x720.
    camera.render_width = 100;
    camera.render_height = 100;
    EXPECT_EQ(up.SceneSize(4000, 3000), std::make_pair(1280u, 720u));
}

// A FIFO or a link to a device as the preset file: the frame that reads the
// file neither waits for a writer nor reads without end; the settings stay
// and the path is named once.
TEST_F(TemporalUpscalerTest, OnlyARegularPresetFileIsRead) {
    const std::filesystem::path path = PresetFilePath();
    QuarnSettings::Values& v = QuarnSettings::Get();
    testing::internal::CaptureStdout();
    // The FIFO has to come first: the path is reported once, and the text compared at the end
    // gives the FIFO as the reason.
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "/dev/zero");
        // Both mkfifo and create_symlink fail on a path that exists, so the entry of the round
        // before has to go.
        std::filesystem::remove(path);
        if (fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", path);
        }
        TemporalUpscalerImpl& up = Make();
        EXPECT_TRUE(::Test::EndsWithoutAWriter(path, [&] {
            // The file is looked at on the 64th frame, so fewer starts would never touch it.
            for (int frame = 0; frame < 64; ++frame) {
                up.OnFrameStart();
            }
        }));
        // Nothing was parsed, so the settings are still those of SetUp.
        EXPECT_EQ(v.preset.load(), 0);
        EXPECT_EQ(v.output_res.load(), 1);
        EXPECT_EQ(v.upscaler.load(), QuarnSettings::Fsr3);
    }
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_NE(printed.find("Upscaler: ignoring the preset file " + PresetFilePath() +
                           ": is a FIFO, not a regular file\n"),
              std::string::npos)
        << printed;
    const std::size_t first = printed.find("Upscaler: ignoring");
    // The search goes on one character past the first notice. The second upscaler of the loop
    // meets the same path and must stay silent.
    EXPECT_EQ(printed.find("Upscaler: ignoring", first + 1), std::string::npos)
        << printed;
}

TEST_F(TemporalUpscalerTest, PresetFileIsReadEverySixtyFourthFrame) {
    struct Case {
        const char* text;
        s32 preset, output_res, upscaler;
    };
    // Only the first 64 bytes are read, and a number out of range counts as
    // out of range, not as what is left of it.
    const std::string far_in = std::string(64, ' ') + "3";
    // A missing or out-of-range number leaves its own setting alone while the others still apply.
    // 4294967298 is 2^32 + 2; cut to 32 bits it would pass as preset 2, but the preset must stay 0
    // while "0 4" after it sets output and upscaler.
    for (const Case& c : {Case{"2", 2, 1, QuarnSettings::Fsr3}, Case{"-1 9 7", 0, 1, QuarnSettings::Fsr3},
                          Case{"3 0 4", 3, 0, QuarnSettings::Taa}, Case{"4 3 6", 4, 3, QuarnSettings::Fsr3},
                          Case{"", 0, 1, QuarnSettings::Fsr3},
                          Case{"4294967298 0 4", 0, 0, QuarnSettings::Taa},
                          Case{far_in.c_str(), 0, 1, QuarnSettings::Fsr3}}) {
        SCOPED_TRACE(c.text);
        QuarnSettings::Values& v = QuarnSettings::Get();
        // The case before may have changed these, and a number that is skipped leaves whatever is
        // here, so each case starts from known values.
        v.preset = 0;
        v.output_res = 1;
        v.upscaler = QuarnSettings::Fsr3;
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before any frame start. Opening it also drops the text of the case before.
        std::ofstream{PresetFilePath()} << c.text;
        testing::internal::CaptureStdout();
        TemporalUpscalerImpl& up = Make();
        // Sixty-three starts must leave the settings alone; the one after the loop takes the file.
        for (int frame = 1; frame < 64; ++frame) {
            up.OnFrameStart();
        }
        EXPECT_EQ(v.preset.load(), 0);
        up.OnFrameStart();
        ::Test::CapturedStdout();
        EXPECT_EQ(v.preset.load(), c.preset);
        EXPECT_EQ(v.output_res.load(), c.output_res);
        EXPECT_EQ(v.upscaler.load(), c.upscaler);
    }
}

// A recorder that answers from a script, one problem text per record.
class ScriptedFsr4 : public Vulkan::Fsr4Recorder {
public:
    // Keeps the frame whether or not it succeeds, then takes the next text: an empty one means
    // success, any other is the problem of a failed record. Past the end of the script each record
    // succeeds.
    bool Record(const Vulkan::Fsr4Frame& frame) override {
        frames.push_back(frame);
        problem = next < script.size() ? script[next++] : std::string{};
        return problem.empty();
    }
    std::string Problem() const override {
        return problem;
    }
    bool Fatal() const override {
        return fatal;
    }
    // Static because the upscaler owns the recorder and the test has no pointer to it. The values
    // outlive a recorder, so a test sets them anew before use.
    static inline std::vector<std::string> script;
    static inline std::size_t next = 0;
    static inline bool fatal = false;
    static inline std::vector<Vulkan::Fsr4Frame> frames;
    std::string problem;
};

TEST_F(TemporalUpscalerTest, Fsr4StatusTextsStayReadableAndComeBackAfterAClear) {
    // The makers are process-wide; the copy is put back at the end so that later tests do not get
    // the scripted recorder.
    const Vulkan::Fsr4Makers saved_makers = Vulkan::Fsr4();
    Vulkan::Fsr4().make = [](const Vulkan::Instance&, Vulkan::Scheduler&) {
        return std::unique_ptr<Vulkan::Fsr4Recorder>{std::make_unique<ScriptedFsr4>()};
    };
    // The script runs through fifteen records: "first", nine other texts, a success that clears
    // the status, "first" twice, another success, and "first" once more.
    ScriptedFsr4::script = {"first"};
    for (int i = 0; i < 9; ++i) {
        ScriptedFsr4::script.push_back("problem " + std::to_string(i));
    }
    ScriptedFsr4::script.insert(ScriptedFsr4::script.end(), {"", "first", "first", "", "first"});
    ScriptedFsr4::next = 0;
    ScriptedFsr4::fatal = false;
    ScriptedFsr4::frames.clear();

    TemporalUpscalerImpl& up = Make();
    QuarnSettings::Values& v = QuarnSettings::Get();
    const auto record = [&] { return up.RecordFsr4({}, {}, {}, 1130, 636, 1920, 1080, 16.6f); };

    EXPECT_FALSE(record());
    // The raw pointer is held on purpose while nine more texts are published. Storage that was
    // reused or freed for them would change what it points to.
    const char* first = v.upscaler_status.load();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "first");
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(record());
        // One side is a std::string, so this compares the characters and not the addresses.
        EXPECT_EQ(v.upscaler_status.load(), ("problem " + std::to_string(i)));
    }
    // A reader still holding the first pointer reads the first text.
    EXPECT_STREQ(first, "first");
    EXPECT_TRUE(record());
    EXPECT_EQ(v.upscaler_status.load(), nullptr);
    EXPECT_FALSE(record());
    const char* again = v.upscaler_status.load();
    EXPECT_STREQ(again, "first");
    // An unchanged text publishes nothing new.
    EXPECT_FALSE(record());
    // Both sides are plain pointers here, so the same address is required: publishing an equal
    // text again would fail.
    EXPECT_EQ(v.upscaler_status.load(), again);
    // After a clear the same text is published again.
    EXPECT_TRUE(record());
    EXPECT_EQ(v.upscaler_status.load(), nullptr);
    EXPECT_FALSE(record());
    EXPECT_STREQ(v.upscaler_status.load(), "first");
    EXPECT_EQ(v.upscaler.load(), QuarnSettings::Fsr3);

    // A fatal failure falls back to FSR 3.1 and resets the history.
    v.upscaler = QuarnSettings::Fsr4;
    // Replaces the used-up script, so the position in it has to go back to 0 as well.
    ScriptedFsr4::script = {"gone"};
    ScriptedFsr4::next = 0;
    ScriptedFsr4::fatal = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(record());
    EXPECT_EQ(::Test::CapturedStdout(), "Upscaler: falling back to FSR 3.1\n");
    EXPECT_EQ(v.upscaler.load(), QuarnSettings::Fsr3);
    EXPECT_TRUE(up.ResetHistory());
    // The fallback changed the setting itself, so FSR 4 is no longer chosen for the frames that
    // follow.
    EXPECT_FALSE(up.UseFsr4());

    const Vulkan::Fsr4Frame& frame = ScriptedFsr4::frames.back();
    EXPECT_EQ(frame.render_width, 1130u);
    EXPECT_EQ(frame.output.width, 1920u);
    EXPECT_FLOAT_EQ(frame.camera_far, 3000.0f);
    // The setting may go above 1 for the extra sharpening of FSR 3.1, while FSR 4 is handed at
    // most 1.
    EXPECT_FLOAT_EQ(frame.sharpness, std::min(v.sharpness.load(), 1.0f));

    // The FSR 4 jitter is negated when the invert setting differs from host bit 26.
    testing::internal::CaptureStdout();
    // The first frame start of this upscaler. It sets phase 1 with the offset (0, -1/6) that the
    // sign checks below rely on.
    up.OnFrameStart();
    ::Test::CapturedStdout();
    // The script is used up, so the records below succeed. They call the recorder directly,
    // although the setting has fallen back to FSR 3.1.
    ScriptedFsr4::fatal = false;
    struct Sign {
        bool invert;
        bool host_bit;
        float sign;
    };
    const bool saved_invert = v.fsr4_invert_jitter.load();
    // The two switches act as an exclusive or: one of them alone turns -1/6 into 1/6, both
    // together cancel out.
    for (const Sign& c : {Sign{false, false, 1.0f}, Sign{false, true, -1.0f},
                          Sign{true, false, -1.0f}, Sign{true, true, 1.0f}}) {
        v.fsr4_invert_jitter = c.invert;
        HostBits bit{c.host_bit ? TemporalUpscalerImpl::kNegateFsr3JitterBit : 0};
        record();
        EXPECT_FLOAT_EQ(ScriptedFsr4::frames.back().jitter[1], -c.sign / 6.0f)
            << c.invert << " " << c.host_bit;
    }
    v.fsr4_invert_jitter = saved_invert;
    // The status is process-wide too, so no text of this test may stay published for the next one.
    v.upscaler_status = nullptr;
    Vulkan::Fsr4() = saved_makers;
}

// A DLSS runtime that answers from its fields and keeps what it was given.
class ScriptedDlss : public Vulkan::Dlss::Runtime {
public:
    bool Available() const override {
        return true;
    }
    // Compares the output and render widths alone, which is enough here because the test keeps all
    // sizes fixed. A true answer spares the caller a new feature.
    bool HasFeature(const Vulkan::Dlss::FeatureDesc& desc) const override {
        return feature && feature->output_width == desc.output_width &&
               feature->render_width == desc.render_width;
    }
    bool CreateFeature(vk::CommandBuffer, const Vulkan::Dlss::FeatureDesc& desc) override {
        ++creations;
        // A failed creation leaves the feature unset, so HasFeature goes on answering false.
        if (create_ok) {
            feature = desc;
        }
        return create_ok;
    }
    bool Evaluate(vk::CommandBuffer, const Vulkan::Dlss::Frame& frame) override {
        frames.push_back(frame);
        return evaluate_ok;
    }
    void ReleaseFeature() override {
        feature.reset();
    }
    bool create_ok = true;
    bool evaluate_ok = true;
    int creations = 0;
    std::optional<Vulkan::Dlss::FeatureDesc> feature;
    std::vector<Vulkan::Dlss::Frame> frames;
};

TEST_F(TemporalUpscalerTest, DlssFeatureIsMadeOnceAndAFailureFallsBackToFsr3) {
    struct Case {
        const char* what;
        bool create_ok, evaluate_ok;
    };
    for (const Case& c : {Case{"working", true, true}, Case{"creation fails", false, true},
                          Case{"evaluation fails", true, false}}) {
        SCOPED_TRACE(c.what);
        // A local object that the process-wide runtime points to while installed. It has to be
        // uninstalled before the end of this round, when it is destroyed.
        ScriptedDlss dlss;
        dlss.create_ok = c.create_ok;
        dlss.evaluate_ok = c.evaluate_ok;
        Vulkan::Dlss::Install(&dlss);
        QuarnSettings::Get().upscaler = QuarnSettings::Dlss;
        testing::internal::CaptureStdout();
        TemporalUpscalerImpl& up = Make();
        up.OnFrameStart();
        EXPECT_TRUE(up.UseDlss());
        const bool first = up.RecordDlss({}, {}, {}, 1130, 636, 1920, 1080, 16.6f, true);
        // After a failure the second call has to fail as well; when all works it must find the
        // feature of the first call and create none.
        const bool second = up.RecordDlss({}, {}, {}, 1130, 636, 1920, 1080, 16.6f, true);
        const std::string out = ::Test::CapturedStdout();
        const bool works = c.create_ok && c.evaluate_ok;
        EXPECT_EQ(first, works);
        EXPECT_EQ(second, works);
        // The two sides are compared as truth values, so the message must appear in the failing
        // cases and be absent in the working one.
        EXPECT_EQ(out.find("Upscaler: DLSS failed; falling back to FSR 3.1\n") != std::string::npos,
                  !works)
            << out;
        EXPECT_EQ(QuarnSettings::Get().upscaler.load(),
                  works ? QuarnSettings::Dlss : QuarnSettings::Fsr3);
        EXPECT_EQ(up.UseDlss(), works);
        Vulkan::Dlss::Install(nullptr);
        if (works) {
            EXPECT_EQ(dlss.creations, 1);
            EXPECT_EQ(dlss.feature->quality, 2); // 1920 / 1130 = 1.7
            EXPECT_TRUE(dlss.feature->hdr_input);
            ASSERT_EQ(dlss.frames.size(), 2u);
            // DLSS is handed the upscaler's own offset, without a change of sign.
            EXPECT_FLOAT_EQ(dlss.frames[1].jitter[1], up.JitterOffset()[1]);
            EXPECT_EQ(dlss.frames[1].motion.format, vk::Format::eR16G16Sfloat);
            EXPECT_EQ(dlss.frames[1].output.width, 1920u);
        }
    }
}

// A run at the scene-colour compute shader over 1920x1080 images of the
// texture cache: a uniform HDR scene colour and its G-buffer depth.
class TemporalUpscalerRunTest : public TemporalUpscalerTest {
protected:
    // The two images lie 4 GiB apart. A 1920x1080 scene of 8 bytes per texel takes 16,588,800
    // bytes, so they cannot overlap.
    static constexpr u64 kSceneAddress = 0x80'0000'0000ULL;
    static constexpr u64 kDepthAddress = 0x81'0000'0000ULL;
    // Exact in half floats, so clearing adds no rounding error. Blue lies above 1, so a step that
    // clamps to the 0 to 1 range would show.
    static constexpr float kColor[4] = {0.25f, 0.5f, 2.0f, 1.0f};

    void SetUp() override {
        TemporalUpscalerTest::SetUp();
        QuarnSettings::Values& v = QuarnSettings::Get();
        saved_sharpness = v.sharpness.load();
        saved_reactive = v.reactive.load();
        // The mask would add a second influence on the colour; the test about it turns it on
        // itself.
        v.reactive = false;
        // A run needs a valid camera, and these tests have no game that would provide one.
        camera.camera_valid = true;
        camera.previous_valid = true;
    }
    void TearDown() override {
        // The base saves other settings than these two, so they are put back here.
        QuarnSettings::Get().sharpness = saved_sharpness;
        QuarnSettings::Get().reactive = saved_reactive;
        TemporalUpscalerTest::TearDown();
    }

    Common::SlotId Scene(u32 width, u32 height, vk::Format format) {
        VideoCore::ImageInfo info =
            TextureCacheTest::Linear(kSceneAddress, width, height, 1, format);
        // Four half floats take 64 bits per texel. This must be set before UpdateSize, which works
        // out the image's size from it.
        info.num_bits = 64;
        info.UpdateSize();
        const Common::SlotId id =
            Find(info, TextureCacheTest::BindingType::RenderTarget);
        vk::ClearValue clear{};
        for (u32 c = 0; c < 4; ++c) {
            clear.color.float32[c] = kColor[c];
        }
        // Clearing on each call gives every case the uniform colour again, even where an earlier
        // case has written to the image at this address.
        runtime->ClearImage(&ImageOf(id), {0, 0, 1, 1}, clear);
        return id;
    }
    Common::SlotId Depth(u32 width, u32 height) {
        VideoCore::ImageInfo info =
            TextureCacheTest::Linear(kDepthAddress, width, height, 1, vk::Format::eD32Sfloat);
        // Marks the image as depth before its size is worked out. Its content is not filled in
        // here, since the checks look at the colour.
        info.props.is_depth = 1;
        info.UpdateSize();
        return Find(info, TextureCacheTest::BindingType::DepthTarget);
    }

    // One frame: its start, the scene colour and the scene-colour dispatch.
    std::string Frame(TemporalUpscalerImpl& up, Common::SlotId scene_slot) {
        testing::internal::CaptureStdout();
        // The order matters: the frame start settles sizes and jitter, the scene colour names the
        // image, and the dispatch with the awaited hash sets off the run. Finish waits for the
        // GPU, so the texels can be read on return.
        up.OnFrameStart();
        up.OnSceneColor(scene_slot);
        up.OnDispatch(up.SceneColorComputeHash());
        scheduler->Finish();
        return ::Test::CapturedStdout();
    }

    // The scene colour's texels, as floats.
    std::vector<float> SceneTexels(Common::SlotId id) {
        VideoCore::Image& image = ImageOf(id);
        const u32 width = image.info.width;
        const u32 height = image.info.height;
        // Eight bytes per texel, so this fits scenes of four half floats and no other format.
        const u64 size = u64{width} * height * 8;
        VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
        const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       {0, 0, 0}, {width, height, 1}};
        runtime->DownloadImage(&image, &host, {&copy, 1});
        // The copy has to be complete before the memory is read, and Invalidate then makes the
        // GPU's writes visible through the cached mapping.
        scheduler->Finish();
        host.Invalidate(0, size);
        std::vector<u16> halves(size / 2);
        std::memcpy(halves.data(), host.MappedData(), size);
        std::vector<float> texels(halves.size());
        for (std::size_t i = 0; i < halves.size(); ++i) {
            texels[i] = HalfToFloat(halves[i]);
        }
        return texels;
    }
    // A normal number is (1024 + mantissa) * 2^(exponent - 25): 0x4000 has exponent 16 and
    // mantissa 0, giving 1024 / 512 = 2. Exponent 0 holds zero and the subnormals, mantissa *
    // 2^-24. Exponent 31 gets no special treatment, so infinity reads as 65536.
    static float HalfToFloat(u16 half) {
        const u32 sign = (half >> 15) & 1;
        const u32 exponent = (half >> 10) & 0x1F;
        const u32 mantissa = half & 0x3FF;
        float value = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                    : std::ldexp(static_cast<float>(mantissa | 0x400),
                                                 static_cast<int>(exponent) - 25);
        return sign != 0 ? -value : value;
    }
    // Allows each colour channel to be off by 1/512 of its value, for blue 2 / 512 = 0.0039 or two
    // half-float steps. Alpha is not compared. Mismatches are counted so that a bad image gives
    // one failure instead of millions.
    void ExpectUniform(Common::SlotId id) {
        const std::vector<float> texels = SceneTexels(id);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < texels.size(); i += 4) {
            for (u32 c = 0; c < 3; ++c) {
                wrong += std::abs(texels[i + c] - kColor[c]) > kColor[c] / 512.0f ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }

    static u16 FloatToHalf(float value) {
        // Exact for the values the tests upload: multiples of 2^-10 below 8.
        if (value == 0.0f) {
            return 0;
        }
        int exponent = 0;
        const float mantissa = std::frexp(value, &exponent); // value = m * 2^e, m in [0.5, 1)
        // For 0.75 frexp gives 0.75 and exponent 0: the bits are (1.5 - 1) * 1024 = 512, the
        // biased exponent is 14, and the result is 0x3A00. There is no sign handling, so the input
        // must not be negative.
        const u32 bits = static_cast<u32>(std::lround((mantissa * 2.0f - 1.0f) * 1024.0f));
        return static_cast<u16>(((exponent - 1 + 15) << 10) | bits);
    }
    // Fills the scene colour with rows and columns of a ramp: red rises by
    // 1/256 per row, green by 1/1024 per column, blue is 1.
    void UploadRamp(Common::SlotId id) {
        VideoCore::Image& image = ImageOf(id);
        const u32 width = image.info.width;
        const u32 height = image.info.height;
        const u64 size = u64{width} * height * 8;
        VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
        std::vector<u16> halves(size / 2);
        // The largest values are 1079 / 256 and 1919 / 1024. Both numerators fit in 11 bits, so
        // the ramp is stored without rounding.
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                u16* texel = &halves[(u64{y} * width + x) * 4];
                texel[0] = FloatToHalf(static_cast<float>(y) / 256.0f);
                texel[1] = FloatToHalf(static_cast<float>(x) / 1024.0f);
                texel[2] = FloatToHalf(1.0f);
                texel[3] = FloatToHalf(1.0f);
            }
        }
        std::memcpy(host.MappedData(), halves.data(), size);
        host.Flush(0, size);
        const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       {0, 0, 0}, {width, height, 1}};
        runtime->UploadImage(&image, &host, {&copy, 1});
        // The host buffer is local, so the upload has to be finished before it is destroyed on
        // return.
        scheduler->Finish();
    }

    float saved_sharpness = 0.0f;
    bool saved_reactive = false;
};

// A reset run shows the bilinear colour at the jittered position (the
// first frame's jitter is (0, -1/6)); host bit 26 negates it for FSR 3.1 only.
TEST_F(TemporalUpscalerRunTest, ResetRunsSampleTheSceneAtTheJitteredPosition) {
    struct Case {
        s32 upscaler;
        bool negate_bit;
        float shift; // rows
    };
    // The host bit appears with both upscalers: it must leave TAA's shift as it is and turn that
    // of FSR 3.1 around.
    for (const Case& c : {Case{QuarnSettings::Taa, false, -1.0f / 6.0f},
                          Case{QuarnSettings::Taa, true, -1.0f / 6.0f},
                          Case{QuarnSettings::Fsr3, false, -1.0f / 6.0f},
                          Case{QuarnSettings::Fsr3, true, 1.0f / 6.0f}}) {
        SCOPED_TRACE(testing::Message() << "upscaler " << c.upscaler << " bit " << c.negate_bit);
        const Common::SlotId scene_slot = Scene(1920, 1080, vk::Format::eR16G16B16A16Sfloat);
        UploadRamp(scene_slot);
        camera.scene_depth = Depth(1920, 1080);
        QuarnSettings::Get().upscaler = c.upscaler;
        HostBits bit{c.negate_bit ? TemporalUpscalerImpl::kNegateFsr3JitterBit : 0};
        TemporalUpscalerImpl& up = Make();
        std::string out;
        {
            // "0" still turns the TAA diagnostics on (level 1), which skips
            // the TAA's own sharpening.
            ScopedEnv diagnostics{"QUARN_TAA_DIAGNOSTICS", "0"};
            out = Frame(up, scene_slot);
        }
        if (c.upscaler == QuarnSettings::Taa && !c.negate_bit) {
            EXPECT_NE(out.find("TAA diagnostic: reset=1 jitter=0.000000,-0.166667 mode=1\n"),
                      std::string::npos)
                << out;
        }
        ASSERT_FLOAT_EQ(up.JitterOffset()[1], -1.0f / 6.0f);
        // A successful run clears the pending reset, so this also makes sure that the image below
        // was written by a run.
        ASSERT_FALSE(up.ResetHistory());

        const std::vector<float> texels = SceneTexels(scene_slot);
        std::size_t wrong = 0;
        for (u32 y = 0; y < 1080; ++y) {
            // The ramp is linear, so a bilinear sample at a shifted row is just the shifted value.
            // Row 60 moved by -1/6 gives 59.833 / 256 = 0.23372; unshifted it would be 0.23438,
            // which is outside the tolerance of 0.00033. The clamp stands for sampling at the
            // image's edge.
            const float row = std::clamp(static_cast<float>(y) + c.shift, 0.0f, 1079.0f);
            const float red = row / 256.0f;
            // Every seventh column is enough, as the shift runs along the rows.
            for (u32 x = 0; x < 1920; x += 7) {
                const float* texel = &texels[(u64{y} * 1920 + x) * 4];
                const float green = static_cast<float>(x) / 1024.0f;
                if (std::abs(texel[0] - red) > red / 1024.0f + 1e-4f ||
                    std::abs(texel[1] - green) > green / 1024.0f + 1e-4f ||
                    std::abs(texel[2] - 1.0f) > 1e-3f) {
                    // Counts all mismatches but describes the first three, so that a wrong image
                    // does not flood the log.
                    if (wrong++ < 3) {
                        ADD_FAILURE() << "(" << x << ", " << y << "): " << texel[0] << " "
                                      << texel[1] << " " << texel[2] << ", expected " << red
                                      << " " << green << " 1";
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(TemporalUpscalerRunTest, TaaAndFsr3RunsWriteTheUpscaledSceneBack) {
    const Common::SlotId scene_slot = Scene(1920, 1080, vk::Format::eR16G16B16A16Sfloat);
    camera.scene_depth = Depth(1920, 1080);
    QuarnSettings::Get().upscaler = QuarnSettings::Taa;
    TemporalUpscalerImpl& up = Make();

    std::string out = Frame(up, scene_slot);
    EXPECT_NE(out.find("TAA: context 1920x1080 -> 1920x1080 (HDR scene color), no FSR model\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(up.ResetHistory());
    EXPECT_FALSE(up.DisabledAfterFailure());
    out = Frame(up, scene_slot);
    // The second frame has the same sizes and upscaler, so it must reuse the context and print
    // nothing about one.
    EXPECT_EQ(out.find("context"), std::string::npos) << out;
    EXPECT_FALSE(up.ResetHistory());
    // A uniform image has to come out unchanged whatever the jitter and the history, so any
    // difference is an error of the run.
    ExpectUniform(scene_slot);

    // FSR 3.1 at native size, with the extra sharpening of a sharpness above 1.
    QuarnSettings::Get().upscaler = QuarnSettings::Fsr3;
    QuarnSettings::Get().sharpness = 1.5f;
    // The same upscaler object goes on with another setting, so a new context has to be announced
    // for FSR 3.
    out = Frame(up, scene_slot);
    EXPECT_NE(out.find("Upscaler: FSR 3 context 1920x1080 -> 1920x1080 (HDR scene color), "),
              std::string::npos)
        << out;
    EXPECT_FALSE(up.ResetHistory());
    EXPECT_FALSE(up.DisabledAfterFailure());
    out = Frame(up, scene_slot);
    EXPECT_EQ(out.find("context"), std::string::npos) << out;
    // Sharpening has no edges to work on here, so even the extra pass must keep the colour.
    ExpectUniform(scene_slot);
}

// The opaque scene is copied at the first blended draw; the finished scene
// differs from it by half its brightest channel, so the mask is 0.5 (recorded
// by the run, or earlier at the scene composite). With
// debug_view 1 the merge shows the mask in red over the darkened frame, but
// only when a mask was recorded.
TEST_F(TemporalUpscalerRunTest, ReactiveMaskFromTheOpaqueSnapshotShowsInTheMerge) {
    struct Case {
        bool reactive;
        bool composite; // the mask is recorded at the scene composite, not by the run
        std::array<float, 3> expected;
    };
    constexpr std::array<float, 3> kFinished{0.25f, 0.5f, 1.0f};
    // Blue differs most, 2 against 1, and half of that is 0.5. Rounded to 8 bits it becomes 128 /
    // 255.
    const float mask = 128.0f / 255.0f;
    // The frame is darkened to a quarter and mixed with the overlay by the mask. Red gives 0.25 *
    // 0.25 * 0.498 + 4 * 0.502 = 2.039, green 0.062 and blue 0.125.
    const auto shown = [&](u32 c, float red) {
        return kFinished[c] * 0.25f * (1.0f - mask) + red * mask;
    };
    QuarnSettings::Values& v = QuarnSettings::Get();
    const s32 saved_debug_view = v.debug_view.load();
    v.debug_view = 1;
    const std::array<float, 3> masked{shown(0, 4.0f), shown(1, 0.0f), shown(2, 0.0f)};
    // The composite's mask stays for the frame: the scene drawn back to its
    // opaque colour afterwards still shows it.
    const std::array<float, 3> kept{kColor[0] * 0.25f * (1.0f - mask) + 4.0f * mask,
                                    kColor[1] * 0.25f * (1.0f - mask),
                                    kColor[2] * 0.25f * (1.0f - mask)};
    // The last case has the mask switched off, so despite the debug view the plain opaque colour
    // has to come back.
    for (const Case& c : {Case{true, false, masked}, Case{true, true, kept},
                          Case{false, true, {kColor[0], kColor[1], kColor[2]}}}) {
        SCOPED_TRACE(testing::Message() << c.reactive << c.composite);
        v.reactive = c.reactive;
        const Common::SlotId scene_slot = Scene(1920, 1080, vk::Format::eR16G16B16A16Sfloat);
        camera.scene_depth = Depth(1920, 1080);
        TemporalUpscalerImpl& up = Make();
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        up.OnSceneColor(scene_slot);
        // Must come before the clear below: the opaque snapshot takes what the image holds at this
        // moment.
        up.OnBlendedSceneDraw();
        vk::ClearValue finished{};
        finished.color.float32[0] = kFinished[0];
        finished.color.float32[1] = kFinished[1];
        finished.color.float32[2] = kFinished[2];
        finished.color.float32[3] = 1.0f;
        runtime->ClearImage(&ImageOf(scene_slot), {0, 0, 1, 1}, finished);
        if (c.composite) {
            // Has to be called while the finished colour is still in the image. The clear back to
            // opaque afterwards would leave no difference for the run to find.
            up.OnSceneComposite();
            vk::ClearValue opaque{};
            for (u32 ch = 0; ch < 4; ++ch) {
                opaque.color.float32[ch] = kColor[ch];
            }
            runtime->ClearImage(&ImageOf(scene_slot), {0, 0, 1, 1}, opaque);
        }
        up.OnDispatch(up.SceneColorComputeHash());
        scheduler->Finish();
        ::Test::CapturedStdout();
        EXPECT_FALSE(up.ResetHistory());

        const std::vector<float> texels = SceneTexels(scene_slot);
        std::size_t wrong = 0;
        // Looks at every fifth texel; the image is uniform, so a sample is enough.
        for (std::size_t i = 0; i < texels.size(); i += 4 * 5) {
            for (u32 ch = 0; ch < 3; ++ch) {
                if (std::abs(texels[i + ch] - c.expected[ch]) > c.expected[ch] / 512.0f + 1e-3f &&
                    wrong++ < 3) {
                    ADD_FAILURE() << "texel " << i / 4 << " channel " << ch << ": "
                                  << texels[i + ch] << ", expected " << c.expected[ch];
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
    // The fixture does not save this setting, so the test puts it back itself.
    v.debug_view = saved_debug_view;
}

TEST_F(TemporalUpscalerRunTest, UnsuitableInputsLeaveTheFrameAlone) {
    struct Case {
        const char* what;
        u32 depth_width;
        bool known_scene;
        bool camera;
    };
    for (const Case& c : {Case{"depth of another size", 1280, true, true},
                          Case{"no scene colour", 1920, false, true},
                          Case{"no camera", 1920, true, false}}) {
        SCOPED_TRACE(c.what);
        const Common::SlotId scene_slot = Scene(1920, 1080, vk::Format::eR16G16B16A16Sfloat);
        camera.scene_depth = Depth(c.depth_width, 1080);
        camera.camera_valid = c.camera;
        TemporalUpscalerImpl& up = Make();
        // A default slot id stands for a scene colour that was never found.
        const std::string out = Frame(up, c.known_scene ? scene_slot : Common::SlotId{});
        EXPECT_EQ(out.find("context"), std::string::npos) << out;
        // No run succeeded, so the history reset stays pending for the next frame that can run.
        EXPECT_TRUE(up.ResetHistory());
        EXPECT_FALSE(up.DisabledAfterFailure());
        // The dispatch counts as this frame's run even though it wrote nothing, and unsuitable
        // inputs do not disable the upscaler as a failure would.
        EXPECT_TRUE(up.RanThisFrame());
        camera.camera_valid = true;
    }
}

// The dump trigger of the process (for this executable CTest names a trigger
// file and a dump folder, with bursts of one frame) is looked for on every
// 30th upscale run; the run that takes it dumps its colour input, motion,
// output and depth, each at its own size and in its own format, and the
// next run dumps nothing.
TEST_F(TemporalUpscalerRunTest, ATriggeredRunDumpsItsImages) {
    const char* trigger = std::getenv("QUARN_DUMP_TRIGGER");
    const char* folder = std::getenv("QUARN_DUMP_DIR");
    if (trigger == nullptr || folder == nullptr) {
        GTEST_SKIP() << "CTest names the dump trigger and folder";
    }
    // Starts from an empty folder, because the number of files in it is checked at the end.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    constexpr u32 kWidth = 64;
    constexpr u32 kHeight = 36;
    const Common::SlotId scene_slot = Scene(kWidth, kHeight, vk::Format::eR16G16B16A16Sfloat);
    camera.scene_depth = Depth(kWidth, kHeight);
    QuarnSettings::Get().upscaler = QuarnSettings::Taa;
    TemporalUpscalerImpl& up = Make();
    std::ofstream{trigger} << "dump\n";
    std::string out;
    // One of any 30 runs in a row is a 30th run, wherever the count stands at the start. The loop
    // ends as soon as the trigger is gone, so the text kept is that of the run that took it.
    for (int run = 0; run < 30 && std::filesystem::exists(trigger); ++run) {
        out = Frame(up, scene_slot);
    }
    ASSERT_FALSE(std::filesystem::exists(trigger));
    EXPECT_NE(out.find(std::string{"Dump: frame 0 -> "} + folder + "\n"), std::string::npos)
        << out;
    // The files are written on the priority thread, in order, after the GPU.
    std::promise<void> written;
    scheduler->DeferPriorityOperationAt(scheduler->CurrentTick() - 1,
                                        [&written] { written.set_value(); });
    // Without this wait the checks below would race with the writing thread. It also keeps the
    // promise alive until the operation that refers to it has run.
    written.get_future().wait();

    struct Dumped {
        const char* file;
        u64 size;
    };
    const std::filesystem::path dir{folder};
    // 64 * 36 is 2304 texels: 18,432 bytes at 8 bytes each for the colours, 9,216 at 4 bytes each
    // for motion and depth.
    for (const Dumped& d : {Dumped{"f000_input_64x36_rgba16f.raw", kWidth * kHeight * 8},
                            Dumped{"f000_motion_64x36_rg16f.raw", kWidth * kHeight * 4},
                            Dumped{"f000_output_64x36_rgba16f.raw", kWidth * kHeight * 8},
                            Dumped{"f000_depth_64x36_f32.raw", kWidth * kHeight * 4}}) {
        SCOPED_TRACE(d.file);
        ASSERT_TRUE(std::filesystem::exists(dir / d.file));
        EXPECT_EQ(std::filesystem::file_size(dir / d.file), d.size);
    }
    // The colour input is the uniform scene colour.
    std::ifstream input{dir / "f000_input_64x36_rgba16f.raw", std::ios::binary};
    std::vector<u16> halves(kWidth * kHeight * 4);
    input.read(reinterpret_cast<char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < halves.size(); ++i) {
        // The values are stored texel by texel, so i % 4 picks the channel; alpha is compared here
        // as well.
        const float expected = kColor[i % 4];
        wrong += std::abs(HalfToFloat(halves[i]) - expected) > expected / 512.0f ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);

    out = Frame(up, scene_slot);
    EXPECT_EQ(out.find("Dump:"), std::string::npos) << out;
    // Still the four files of the one dump: the extra run added none.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir}, {}), 4);
    std::filesystem::remove_all(folder);
}

} // namespace TemporalUpscalerTests
