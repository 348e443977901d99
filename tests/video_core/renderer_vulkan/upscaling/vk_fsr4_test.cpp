// The FSR 4 upscaler on lavapipe: as the device is (FSR 4 unsupported), and
// with the full capability record over the test passes written as a model
// folder; the FSR 4.1.1 path over a scripted runner.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fsr4_test_device.h"
#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr411_runner.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "common/captured_output.h"

namespace Fsr4UpscalerTest {

namespace fs = std::filesystem;
using Vulkan::Fsr4Upscaler;

// Checks the FSR 4 upscaler from its device check to the output pixel, and the hand-over to an FSR
// 4.1.1 runner. Each test writes model files into a folder of its own, picks the device record and
// the upscaler setting, then records frames and compares printed lines, problem texts and fatal
// state. Setting, environment, device record and runner maker are shared by the process, so they
// are set before an upscaler is constructed and put back in TearDown. Images, upscaler and
// readback record into one scheduler; a frame belongs to the command buffer open when it was made.
constexpr std::uint32_t kRenderSize = 32;
constexpr std::uint32_t kOutputSize = 64;
constexpr float kColour[4] = {0.5f, 0.25f, 0.125f, 1.0f};
// The first three parts of kColour as half floats. Each halving lowers the exponent by one, which
// takes 0x400 off: 0.5 is 0x3800, 0.25 is 0x3400.
constexpr std::uint16_t kColourHalves[3] = {0x3800, 0x3400, 0x3000};
// Alpha of an unsharpened output: the model chain's last word, 142.
constexpr std::uint16_t kChainHalf = 0x5870;

constexpr std::uint32_t kOpEntryPoint = 15;

// The pass with its entry point renamed, as the model files name theirs.
std::vector<std::uint32_t> WithEntryPoint(std::span<const std::uint32_t> code,
                                          const std::string& name) {
    // The five header words stay as they are. The id bound still holds because renaming adds no
    // ids.
    std::vector<std::uint32_t> out(code.begin(), code.begin() + 5);
    for (std::size_t at = 5; at < code.size();) {
        // The high half of an instruction's first word is its length, and the loop steps by it. A
        // length of zero would never end, so the input has to be well formed.
        const std::uint32_t count = code[at] >> 16;
        if ((code[at] & 0xffff) != kOpEntryPoint) {
            out.insert(out.end(), code.begin() + at, code.begin() + at + count);
            at += count;
            continue;
        }
        const char* old_name = reinterpret_cast<const char*>(&code[at + 3]);
        // Counts the words of the old name with its terminator: "main" takes 4 / 4 + 1 = 2, since
        // the zero byte needs a word of its own.
        const std::size_t old_words = std::strlen(old_name) / 4 + 1;
        // The vector starts as zeros, which supplies terminator and padding. A 23-character name
        // takes six words with one zero byte left; one of 24 takes seven, the last all zero.
        std::vector<std::uint32_t> literal(name.size() / 4 + 1);
        std::memcpy(literal.data(), name.data(), name.size());
        const auto interface_begin = code.begin() + at + 3 + old_words;
        const auto interface_end = code.begin() + at + count;
        // The three fixed words are the opcode word, the execution model and the entry id. The
        // interface ids after the name move along unchanged.
        const auto new_count =
            static_cast<std::uint32_t>(3 + literal.size() + (interface_end - interface_begin));
        // The length must be written anew, as the new name may take a different number of words
        // than the old one.
        out.push_back(new_count << 16 | kOpEntryPoint);
        out.insert(out.end(), code.begin() + at + 1, code.begin() + at + 3);
        out.insert(out.end(), literal.begin(), literal.end());
        out.insert(out.end(), interface_begin, interface_end);
        at += count;
    }
    return out;
}

void WriteFile(const fs::path& path, const void* data, std::size_t size) {
    // Makes the parent folder too, so a model can be written after the whole folder was removed.
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary}.write(static_cast<const char*>(data),
                                                static_cast<std::streamsize>(size));
}

// The test passes and blobs under the names of one preset's 1080 tier.
void WriteModel(const fs::path& folder, const std::string& preset) {
    // Writes 16 passes under their file names: 0 is the pre pass, 1 to 12 the model passes, 13 the
    // post pass, and 14 and 15 the sharpening and exposure passes. The last two carry no preset in
    // their names, so a second preset in the same folder writes them again.
    const Fsr4Test::Assets assets = Fsr4Test::TestAssets();
    const std::string prefix = "fsr4_model_v07_i8_" + preset;
    for (std::uint32_t pass = 0; pass < Fsr4::kPassCount; ++pass) {
        std::string name;
        std::vector<std::uint32_t> code(assets.passes[pass].begin(), assets.passes[pass].end());
        if (pass == 0) {
            name = prefix + "_1080_pre.spv";
        } else if (pass <= 12) {
            name = prefix + "_1080_pass" + std::to_string(pass) + ".spv";
            // Just the numbered passes get a new entry point name; the others keep the one they
            // were built with.
            code = WithEntryPoint(code, "fsr4_model_v07_i8_pass" + std::to_string(pass));
        } else {
            name = pass == 13 ? prefix + "_1080_post.spv"
                              : (pass == 14 ? "rcas.spv" : "spd_auto_exposure.spv");
        }
        WriteFile(folder / name, code.data(), code.size() * 4);
    }
    WriteFile(folder / (prefix + "_initializers.bin"), assets.initializer.data(),
              assets.initializer.size() * 4);
    WriteFile(folder / (prefix + "_pre_weights.bin"), assets.pre_weights.data(),
              assets.pre_weights.size() * 4);
}

// Passes on handles without owning them; the test image must outlive the recorded work. The one
// size serves as width and height.
Fsr4Upscaler::Image Of(const Fsr4Test::Image& image, std::uint32_t size) {
    return {image.Handle(), image.View(), size, size};
}

class Fsr4UpscalerTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // folders.
        folder = fs::temp_directory_path() /
                 ("quarn_fsr4_" + std::to_string(::getpid()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        setenv("QUARN_FSR4_DIR", folder.c_str(), 1);
        unsetenv("QUARN_FSR4_OPT");
        // The settings object is shared by the process, so the old value is kept for TearDown.
        upscaler_setting = QuarnSettings::Get().upscaler.load();
        QuarnSettings::Get().upscaler = QuarnSettings::Fsr4;
    }
    void TearDown() override {
        Fsr4::SetDeviceCapabilities(nullptr);
        Vulkan::SetFsr411RunnerMaker(nullptr);
        QuarnSettings::Get().upscaler = upscaler_setting;
        unsetenv("QUARN_FSR4_DIR");
        unsetenv("QUARN_FSR4_OPT");
        fs::remove_all(folder);
    }

    // Lets a test get past the device check, which lavapipe's own record does not pass. Tests call
    // it before they construct an upscaler.
    static void UseFullRecord() {
        const Fsr4::DeviceCaps full = Fsr4::FullDeviceCaps();
        Fsr4::SetDeviceCapabilities(&full);
    }

    // The braces set the fields not named here, such as reset and sharpen, to zero. A frame must
    // be made anew after each submission because it holds the command buffer open at this moment.
    Fsr4Upscaler::Frame MakeFrame(std::int32_t preset) {
        Fsr4Upscaler::Frame frame{};
        frame.command_buffer = scheduler.CommandBuffer();
        frame.color = Of(colour, kRenderSize);
        frame.depth = Of(depth, kRenderSize);
        frame.motion = Of(motion, kRenderSize);
        frame.output = Of(output, kOutputSize);
        frame.render_width = kRenderSize;
        frame.render_height = kRenderSize;
        frame.preset = preset;
        frame.frame_time_delta = 16.6f;
        frame.camera_near = 0.1f;
        frame.camera_far = 3000.0f;
        frame.vertical_fov = 1.0f;
        return frame;
    }

    // Fills the images through the same command buffer as the upscaler, so it has to be called
    // before Record. The output starts as zeros, so the expected colour can only come from the
    // passes.
    void PrepareImages() {
        constexpr float kZero[4] = {};
        const VkCommandBuffer commands = scheduler.CommandBuffer();
        colour.Prepare(commands, kColour);
        depth.Prepare(commands, kZero);
        motion.Prepare(commands, kZero);
        output.Prepare(commands, kZero);
    }

    // The output's halves at the last pixel, after the recorded work ran.
    std::vector<std::uint16_t> LastOutputPixel() {
        // Recorded after the upscaler's work in the same order of submission. The finish is needed
        // before the mapped memory is read.
        output.CopyOut(scheduler.CommandBuffer(), readback.Handle());
        scheduler.Finish();
        std::vector<std::uint16_t> halves(4);
        // A pixel is four halves or 8 bytes, so the last of 64x64 pixels starts at 4095 * 8 =
        // 32760. A dispatch that covers too little of the image would miss it.
        std::memcpy(halves.data(), readback.Mapped() + (kOutputSize * kOutputSize - 1) * 8, 8);
        return halves;
    }

    fs::path folder;
    std::int32_t upscaler_setting = 0;
    // The members below are built from the device and therefore come after it; they are destroyed
    // before it.
    Fsr4Test::Device device;
    Vulkan::Scheduler scheduler{device.Instance()};
    Fsr4Test::Image colour{device, VK_FORMAT_R16G16B16A16_SFLOAT, kRenderSize, kRenderSize};
    Fsr4Test::Image depth{device, VK_FORMAT_R32_SFLOAT, kRenderSize, kRenderSize};
    Fsr4Test::Image motion{device, VK_FORMAT_R16G16_SFLOAT, kRenderSize, kRenderSize};
    Fsr4Test::Image output{device, VK_FORMAT_R16G16B16A16_SFLOAT, kOutputSize, kOutputSize};
    VulkanTest::HostBuffer readback{device.Instance(), kOutputSize * kOutputSize * 8};
};

TEST_F(Fsr4UpscalerTest, AssetsPresentLooksForTheNative1080PrePass) {
    EXPECT_FALSE(Fsr4Upscaler::AssetsPresent());
    // A complete model of another preset is not enough, as the check looks for a file of the
    // native one.
    WriteModel(folder, "quality");
    EXPECT_FALSE(Fsr4Upscaler::AssetsPresent());
    WriteModel(folder, "native");
    EXPECT_TRUE(Fsr4Upscaler::AssetsPresent());
}

TEST_F(Fsr4UpscalerTest, LavapipeAsItIsFailsFatallyAtTheDeviceCheck) {
    WriteModel(folder, "native");
    // The fixed text, then once the features lavapipe lacks by name.
    struct Row {
        std::int32_t setting;
        const char* text;
        const char* missing;
    };
    // The second row lacks one feature more: the FSR 4.1.1 path also needs the mixed dot product,
    // and missing features are joined by commas in one line.
    for (const Row& row :
         {Row{QuarnSettings::Fsr4, "the GPU lacks INT8 dot product / compute derivative support",
              "VK_KHR_compute_shader_derivatives (computeDerivativeGroupLinear)"},
          Row{QuarnSettings::Fsr411,
              "FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product",
              "VK_KHR_compute_shader_derivatives (computeDerivativeGroupLinear), "
              "VK_VALVE_shader_mixed_float_dot_product"}}) {
        QuarnSettings::Get().upscaler = row.setting;
        Fsr4Upscaler upscaler{device.Instance(), scheduler};
        testing::internal::CaptureStdout();
        EXPECT_FALSE(upscaler.Record(MakeFrame(0)));
        // The second call must fail without printing, which the single copy of both lines in the
        // expected output shows.
        EXPECT_FALSE(upscaler.Record(MakeFrame(0)));
        EXPECT_EQ(::Test::CapturedStdout(), std::string{"Upscaler: FSR 4 unavailable: "} +
                                                row.text + "\nUpscaler: this GPU does not report " +
                                                row.missing + "\n");
        ASSERT_NE(upscaler.Problem(), nullptr);
        EXPECT_STREQ(upscaler.Problem(), row.text);
        EXPECT_TRUE(upscaler.Fatal());
    }
}

TEST_F(Fsr4UpscalerTest, OneDeviceRecordDecidesTheBackendAndBothPaths) {
    // Compares the bytes of the whole record, so a capability added later is covered without a
    // change here.
    const Fsr4::DeviceCaps own = Fsr4DeviceCaps(device.Instance());
    const Fsr4::DeviceCaps supported = Fsr4::ReadDeviceCaps(device.Physical());
    EXPECT_EQ(std::memcmp(&own, &supported, sizeof(own)), 0)
        << "what the instance enabled differs from what lavapipe supports";

    struct Row {
        const char* name;
        // A pointer to a member lets the table name the one flag that the loop turns off.
        bool Fsr4::DeviceCaps::*missing; // null: the full record
        bool lavapipe;                   // lavapipe's own record instead
        VkResult backend;
        bool fsr4;
        bool fsr411;
    };
    using Caps = Fsr4::DeviceCaps;
    // The columns after the flag are the result of creating the backend, then whether FSR 4 and
    // FSR 4.1.1 pass the device check. Losing the mixed dot product leaves the backend and FSR 4
    // working and stops only FSR 4.1.1.
    const Row rows[] = {
        {"full", nullptr, false, VK_SUCCESS, true, true},
        {"half float", &Caps::half_float, false, VK_ERROR_FEATURE_NOT_PRESENT, false, false},
        {"8-bit integers", &Caps::int8, false, VK_ERROR_FEATURE_NOT_PRESENT, false, false},
        {"dot product", &Caps::integer_dot_product, false, VK_ERROR_FEATURE_NOT_PRESENT, false,
         false},
        {"derivatives", &Caps::compute_derivatives_linear, false, VK_ERROR_FORMAT_NOT_SUPPORTED,
         false, false},
        {"16-bit integers", &Caps::int16, false, VK_ERROR_FORMAT_NOT_SUPPORTED, false, false},
        {"extended storage formats", &Caps::storage_image_extended_formats, false,
         VK_ERROR_FORMAT_NOT_SUPPORTED, false, false},
        // Not among the features the upscaler asks for: the backend refuses
        // at creation, a fatal failure of its own.
        {"writes without format", &Caps::storage_write_without_format, false,
         VK_ERROR_FORMAT_NOT_SUPPORTED, true, true},
        {"filtered formats", &Caps::formats_sample_and_filter, false,
         VK_ERROR_FORMAT_NOT_SUPPORTED, true, true},
        {"mixed dot product", &Caps::mixed_float_dot_product, false, VK_SUCCESS, true, false},
        // Last: clearing the stand-in brings lavapipe's own record back.
        {"lavapipe", nullptr, true, VK_ERROR_FORMAT_NOT_SUPPORTED, false, false},
    };
    const std::string fsr4_lacks = "the GPU lacks INT8 dot product / compute derivative support";
    const std::string fsr411_lacks =
        "FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product";
    for (const Row& row : rows) {
        // Starts from the full record in each round, so that exactly one capability is missing. It
        // is declared outside the inner loop and stays alive while both paths are tried.
        Caps caps = Fsr4::FullDeviceCaps();
        if (row.missing != nullptr) {
            caps.*row.missing = false;
        }
        Fsr4::SetDeviceCapabilities(row.lavapipe ? nullptr : &caps);
        EXPECT_EQ(Fsr4Test::Backend{device}.Result(), row.backend) << row.name;

        // The model folder is empty: past the device check a path fails on
        // its files, not on the device.
        for (const std::int32_t setting : {QuarnSettings::Fsr4, QuarnSettings::Fsr411}) {
            QuarnSettings::Get().upscaler = setting;
            Fsr4Upscaler upscaler{device.Instance(), scheduler};
            testing::internal::CaptureStdout();
            // Fails in every row, as there are no files; what tells the rows apart is the text of
            // the problem.
            EXPECT_FALSE(upscaler.Record(MakeFrame(0))) << row.name;
            ::Test::CapturedStdout();
            ASSERT_NE(upscaler.Problem(), nullptr) << row.name;
            const bool has = setting == QuarnSettings::Fsr4 ? row.fsr4 : row.fsr411;
            const std::string& lacks = setting == QuarnSettings::Fsr4 ? fsr4_lacks : fsr411_lacks;
            // Compares texts, since one side is a std::string. A problem other than the device
            // text means the path got past the device check.
            EXPECT_EQ(upscaler.Problem() != lacks, has) << row.name << ", setting " << setting;
        }
    }
}

TEST_F(Fsr4UpscalerTest, CreationFailuresAreFatal) {
    UseFullRecord();
    struct Row {
        const char* name;
        // The table's lambdas capture nothing, so they convert to a plain function pointer and get
        // the folder as an argument.
        void (*arrange)(const fs::path& folder);
        std::uint32_t output_width;
        std::string text;
    };
    // The quality preset appears in the name because the frames below use preset 1.
    const std::string missing = "missing " + folder.string() +
                                "/fsr4_model_v07_i8_quality_1080_pre.spv"
                                " (run tools/fetch_fsr4_assets.sh)";
    // The rows fail at successive stages: finding the files, output size, size of the weights,
    // SPIR-V length and backend creation. Each leaves the earlier stages intact so that its own
    // text is the one reported.
    const Row rows[] = {
        {"no model folder", [](const fs::path&) {}, kOutputSize, missing},
        {"output wider than the model", [](const fs::path&) {}, 7681,
         "output size is not supported by the v07 model"},
        {"initializers one byte short",
         [](const fs::path& where) {
             WriteModel(where, "quality");
             fs::resize_file(where / "fsr4_model_v07_i8_quality_initializers.bin", 89'215);
         },
         kOutputSize, "model weights have an unexpected size"},
        {"a pass not in words",
         [](const fs::path& where) {
             WriteModel(where, "quality");
             const fs::path pass = where / "fsr4_model_v07_i8_quality_1080_pass5.spv";
             // Two bytes less leaves a size that is no multiple of four, which is refused before
             // the backend sees the code.
             fs::resize_file(pass, fs::file_size(pass) - 2);
         },
         kOutputSize, "invalid SPIR-V asset"},
        {"a pass the backend refuses",
         [](const fs::path& where) {
             WriteModel(where, "quality");
             // Four zero words are whole words and pass the length check, but have no SPIR-V
             // magic, so the refusal comes from the backend with its result code in the text.
             const std::uint32_t words[4] = {};
             WriteFile(where / "fsr4_model_v07_i8_quality_1080_pass5.spv", words, sizeof(words));
         },
         kOutputSize,
         "Vulkan backend creation failed (" + std::to_string(VK_ERROR_INVALID_SHADER_NV) + ")"},
    };
    for (const Row& row : rows) {
        // Removes the folder itself, not just its contents. The first row runs without one, and
        // the others create it again through WriteFile.
        fs::remove_all(folder);
        row.arrange(folder);
        Fsr4Upscaler upscaler{device.Instance(), scheduler};
        Fsr4Upscaler::Frame frame = MakeFrame(1);
        // Only the frame's numbers change; the image behind it stays 64x64. The size therefore has
        // to be refused before anything is recorded against the image.
        frame.output.width = row.output_width;
        frame.output.height = row.output_width == kOutputSize ? kOutputSize : 1080;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(upscaler.Record(frame)) << row.name;
        // Fatal: the next frame returns at once.
        EXPECT_FALSE(upscaler.Record(frame)) << row.name;
        EXPECT_EQ(::Test::CapturedStdout(),
                  "Upscaler: FSR 4 unavailable: " + row.text + "\n")
            << row.name;
        EXPECT_TRUE(upscaler.Fatal()) << row.name;
        ASSERT_NE(upscaler.Problem(), nullptr) << row.name;
        EXPECT_EQ(upscaler.Problem(), row.text) << row.name;
    }
}

TEST_F(Fsr4UpscalerTest, RecordRunsTheModelThroughTheWholeStack) {
    UseFullRecord();
    WriteModel(folder, "quality");
    Fsr4Upscaler upscaler{device.Instance(), scheduler};
    PrepareImages();
    // The capture is ended right after the first frame, so the expected text must contain
    // everything printed up to there.
    testing::internal::CaptureStdout();
    Fsr4Upscaler::Frame frame = MakeFrame(1);
    frame.reset = true;
    ASSERT_TRUE(upscaler.Record(frame));
    EXPECT_EQ(::Test::CapturedStdout(),
              "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 64x64\n");
    EXPECT_EQ(upscaler.Problem(), nullptr);
    EXPECT_FALSE(upscaler.Fatal());
    const std::vector<std::uint16_t> halves = LastOutputPixel();
    // Colour passes through unchanged while alpha carries the last word of the model chain, so a
    // pass left out or run out of order shows in alpha.
    EXPECT_EQ(halves[0], kColourHalves[0]);
    EXPECT_EQ(halves[1], kColourHalves[1]);
    EXPECT_EQ(halves[2], kColourHalves[2]);
    EXPECT_EQ(halves[3], kChainHalf);

    // More frames than the backend has provider frames: finished ones retire.
    for (int repeat = 0; repeat < 4; ++repeat) {
        ASSERT_TRUE(upscaler.Record(MakeFrame(1))) << repeat;
        // Finishing after each frame lets the upscaler take back its provider frame; without it
        // the open command buffer would use them up.
        scheduler.Finish();
    }
}

TEST_F(Fsr4UpscalerTest, OptFolderFilesComeFirst) {
    UseFullRecord();
    WriteModel(folder, "quality");
    // Copies two of the passes, which is the count the printed line has to give. The other passes
    // still come from the model folder.
    for (const char* pass : {"3", "7"}) {
        const std::string name = std::string{"fsr4_model_v07_i8_quality_1080_pass"} + pass + ".spv";
        fs::create_directories(folder / "opt");
        fs::copy_file(folder / name, folder / "opt" / name);
    }
    const std::string opt_line = "Upscaler: FSR 4, 2 passes from " + folder.string() + "/opt/\n";
    const std::string model_line =
        "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 64x64\n";
    for (const char* setting : {"", "0"}) {
        // Set before the upscaler is constructed. The value "0" turns the folder off although its
        // files exist, and only the model line is printed.
        setenv("QUARN_FSR4_OPT", setting, 1);
        Fsr4Upscaler upscaler{device.Instance(), scheduler};
        PrepareImages();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(upscaler.Record(MakeFrame(1)));
        EXPECT_EQ(::Test::CapturedStdout(),
                  (setting[0] == '0' ? "" : opt_line) + model_line)
            << "QUARN_FSR4_OPT=" << setting;
        // Ends this round's work, so the next one starts on a fresh command buffer with a new
        // upscaler.
        scheduler.Finish();
    }
}

TEST_F(Fsr4UpscalerTest, PresetChangeRemakesOnceTheLastFrameIsDone) {
    UseFullRecord();
    WriteModel(folder, "quality");
    WriteModel(folder, "balanced");
    Fsr4Upscaler upscaler{device.Instance(), scheduler};
    PrepareImages();
    testing::internal::CaptureStdout();
    // Both frames go into one command buffer: the first frame's backend must
    // outlive the remaking until that buffer has run.
    ASSERT_TRUE(upscaler.Record(MakeFrame(1)));
    ASSERT_TRUE(upscaler.Record(MakeFrame(2)));
    // The same preset again must not remake anything, hence two printed lines for three frames.
    ASSERT_TRUE(upscaler.Record(MakeFrame(2)));
    EXPECT_EQ(::Test::CapturedStdout(),
              "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 64x64\n"
              "Upscaler: FSR 4 v07 INT8 balanced model, 1080 tier, output 64x64\n");
    // The pixel comes from the last frame, so it shows that the remade backend works and that the
    // earlier frames in the buffer did not disturb it.
    const std::vector<std::uint16_t> halves = LastOutputPixel();
    EXPECT_EQ(halves[0], kColourHalves[0]);
    EXPECT_EQ(halves[3], kChainHalf);
}

TEST_F(Fsr4UpscalerTest, ProviderFramesOfTheOpenCommandBufferAreNotWaitedFor) {
    UseFullRecord();
    WriteModel(folder, "quality");
    Fsr4Upscaler upscaler{device.Instance(), scheduler};
    PrepareImages();
    // Three provider frames fill up in one command buffer; waiting for the
    // first would submit the buffer the fourth frame records into.
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(upscaler.Record(MakeFrame(1))) << frame;
    }
    // The failure concerns this frame alone: it is reported, but the upscaler stays usable.
    EXPECT_FALSE(upscaler.Record(MakeFrame(1)));
    EXPECT_FALSE(upscaler.Fatal());
    EXPECT_EQ(upscaler.Problem(), std::string{"no free provider frame (1)"});
    // Submits without waiting for the GPU. The frame made below gets the next command buffer, so
    // the upscaler may now wait for the old one.
    scheduler.Flush();
    // Submitted: the oldest frame retires, after a wait while the GPU is on
    // it, and its provider frame is reused.
    EXPECT_TRUE(upscaler.Record(MakeFrame(1)));
    const std::vector<std::uint16_t> halves = LastOutputPixel();
    EXPECT_EQ(halves[3], kChainHalf);
}

TEST_F(Fsr4UpscalerTest, RepeatedFailurePrintsOnce) {
    UseFullRecord();
    WriteModel(folder, "quality");
    Fsr4Upscaler upscaler{device.Instance(), scheduler};
    PrepareImages();
    Fsr4Upscaler::Frame broken = MakeFrame(1);
    // Only the image handle is emptied; the rest of the frame stays valid, so registering the
    // colour image is the step that fails.
    broken.color.image = vk::Image{};
    const std::string text = "external image registration failed (color, " +
                             std::to_string(VK_ERROR_VALIDATION_FAILED_EXT) + ")";
    testing::internal::CaptureStdout();
    // The failed frame holds its provider frame until its submission has run.
    EXPECT_FALSE(upscaler.Record(broken));
    scheduler.Finish();
    // The same text a second time in a row prints nothing new.
    EXPECT_FALSE(upscaler.Record(broken));
    EXPECT_FALSE(upscaler.Fatal());
    EXPECT_EQ(upscaler.Problem(), text);
    scheduler.Finish();
    // A success in between clears the problem, so the next identical failure counts as new and is
    // printed again.
    EXPECT_TRUE(upscaler.Record(MakeFrame(1)));
    EXPECT_EQ(upscaler.Problem(), nullptr);
    scheduler.Finish();
    EXPECT_FALSE(upscaler.Record(broken));
    const std::string line = "Upscaler: FSR 4 unavailable: " + text + "\n";
    // The model line comes first because the backend is made before the broken image is
    // registered. Three failures print two lines: the second repeats the first, the third follows
    // a success.
    EXPECT_EQ(::Test::CapturedStdout(),
              "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 64x64\n" + line + line);
    scheduler.Finish();
}

// The runner stands in for the FSR 4.1.1 replay: its failures and what the
// upscaler hands it.
struct ScriptedRunner final : Vulkan::Fsr411Runner {
    // The state is static because the upscaler creates and owns the runner through Make, and tests
    // have to set it before creation and read it after destruction. It survives from one test to
    // the next, so each sets what it relies on.
    static inline std::string error;
    static inline std::vector<Frame> frames;
    static inline std::string folder;
    // Whether the GPU had run the last recorded frame when the runner went.
    static inline Vulkan::Scheduler* scheduler = nullptr;
    static inline std::uint64_t last_tick = 0;
    static inline bool last_frame_done_at_end = false;

    ~ScriptedRunner() override {
        // Asks at the moment of destruction; afterwards the answer could have changed. Without a
        // scheduler the result is false.
        last_frame_done_at_end = scheduler != nullptr && scheduler->IsFree(last_tick);
    }
    bool Record(const Frame& frame) override {
        frames.push_back(frame);
        if (scheduler != nullptr) {
            // The tick of the command buffer still open, which is the one that will carry this
            // frame.
            last_tick = scheduler->CurrentTick();
        }
        // The script is the error text alone: with none set, the frame succeeds.
        return error.empty();
    }
    std::string Error() const override {
        return error;
    }
    std::string Describe() const override {
        return "t1080_m0 output 64x64";
    }
    static std::unique_ptr<Vulkan::Fsr411Runner> Make(VkPhysicalDevice, VkDevice,
                                                      const std::string& where) {
        // Keeps the asset folder the upscaler passes in, so a test can check it. The device
        // handles are not needed.
        folder = where;
        return std::make_unique<ScriptedRunner>();
    }
};

// Missing assets end the runner path; any other failure of the runner only
// skips the frame's upscale.
TEST_F(Fsr4UpscalerTest, OnlyMissingRunnerAssetsEndTheRunnerPath) {
    UseFullRecord();
    QuarnSettings::Get().upscaler = QuarnSettings::Fsr411;
    Vulkan::SetFsr411RunnerMaker(ScriptedRunner::Make);
    // Texts as the real runner words them. Those that begin with "missing" are fatal; a broken
    // pass file is not, although it is also an asset, because its text begins with the path.
    const struct {
        const char* error;
        bool fatal;
    } cases[] = {
        {"missing fsr4_411/t1080_m0/pass0.spv (tools/fsr4cap: capture and extract the FSR 4.1.1 "
         "assets)",
         true},
        {"missing or wrong fsr4_411/t1080_m0/initializer.bin", true},
        {"VK_KHR_push_descriptor is required", false},
        {"unsupported size 32x32 -> 7681x1080", false},
        {"sampler creation failed", false},
        {"fsr4_411/t1080_m0/pass3.spv: not SPIR-V", false},
        {"out of memory", false},
    };
    for (const auto& c : cases) {
        ScriptedRunner::error = c.error;
        // A new upscaler in each round, since a fatal failure would keep the next text from being
        // reached.
        Fsr4Upscaler upscaler{device.Instance(), scheduler};
        EXPECT_FALSE(upscaler.Record(MakeFrame(1))) << c.error;
        EXPECT_EQ(upscaler.Fatal(), c.fatal) << c.error;
        EXPECT_EQ(upscaler.Problem(), std::string{"FSR 4.1.1: "} + c.error);
    }
    EXPECT_EQ(ScriptedRunner::folder, "fsr4_411");
}

TEST_F(Fsr4UpscalerTest, RunnerFramesCarryTheModelChoice) {
    UseFullRecord();
    QuarnSettings::Get().upscaler = QuarnSettings::Fsr411;
    Vulkan::SetFsr411RunnerMaker(ScriptedRunner::Make);
    // Clears what an earlier test may have left, so that frames succeed and the count below starts
    // at zero.
    ScriptedRunner::error.clear();
    ScriptedRunner::frames.clear();
    ScriptedRunner::scheduler = &scheduler;
    // Held by pointer so that the test can destroy it at a chosen point. The reference below must
    // not be used after that.
    auto upscaler_object = std::make_unique<Fsr4Upscaler>(device.Instance(), scheduler);
    Fsr4Upscaler& upscaler = *upscaler_object;
    testing::internal::CaptureStdout();
    for (std::int32_t preset = 0; preset <= 4; ++preset) {
        Fsr4Upscaler::Frame frame = MakeFrame(preset);
        frame.sharpen = true;
        // Gives 0, 0.25, 0.5, 0.75 and 1. Sharpening is requested for each preset, but a sharpness
        // of zero has to reach the runner as off.
        frame.sharpness = preset / 4.0f;
        EXPECT_TRUE(upscaler.Record(frame)) << preset;
    }
    // Five frames print one line, as the description stays the same.
    EXPECT_EQ(::Test::CapturedStdout(),
              "Upscaler: FSR 4.1.1 replay, t1080_m0 output 64x64\n");
    ASSERT_EQ(ScriptedRunner::frames.size(), 5u);
    for (std::int32_t preset = 0; preset <= 4; ++preset) {
        const auto& frame = ScriptedRunner::frames[preset];
        // Only preset 4 selects the second model; the others share the first.
        EXPECT_EQ(frame.second_model, preset == 4) << preset;
        EXPECT_EQ(frame.sharpen, preset > 0) << preset;
        EXPECT_EQ(frame.output.width, kOutputSize);
        EXPECT_EQ(frame.render_width, kRenderSize);
    }
    EXPECT_EQ(upscaler.Problem(), nullptr);
    // The frames are still unsubmitted: the runner goes only after they ran.
    upscaler_object.reset();
    // Nothing in this test submits the frames, so the tick can be free only if the upscaler
    // submitted and waited before it let the runner go.
    EXPECT_TRUE(ScriptedRunner::last_frame_done_at_end);
    // The pointer leads to a member of this fixture and must not remain for the next test.
    ScriptedRunner::scheduler = nullptr;
}

} // namespace Fsr4UpscalerTest
