// The FSR 4.1.1 runner on lavapipe, with stand-in passes that record their
// dispatch sizes and constants; its reflector on malformed modules; its
// failure texts.

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/temp_folder.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr411.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/image.h"

// Named rather than anonymous: the folder's sources are compiled in batches.
namespace Fsr411Tests {

namespace fs = std::filesystem;

const fs::path kAssets = QUARN_FSR411_TEST_ASSETS;

// Width of one pass record and so the row stride of the readback: the record of pass p starts at
// word p * 64, for example 1792 for pass 28.
constexpr u32 kRecordWords = 64;
constexpr u32 kPassCount = static_cast<u32>(Fsr411::kPasses.size());

// Hand-made SPIR-V: a header and instructions.
class Module {
public:
    // The five words of a SPIR-V header: magic, version 1.5, generator, id bound, schema. Ids have
    // to stay below the bound, which the tests set apart from the ids they use to provoke range
    // errors.
    explicit Module(u32 bound) : words{0x07230203, 0x00010500, 0, bound, 0} {}

    // Returns a reference to the same module, so a chain started on a temporary has to be copied,
    // or its words taken, before the full expression ends.
    Module& Op(u32 opcode, std::vector<u32> operands) {
        // The high half holds the instruction's length including this word itself: OpDecorate with
        // three operands becomes 4 << 16 | 71, or 0x00040047.
        words.push_back(static_cast<u32>(operands.size() + 1) << 16 | opcode);
        words.insert(words.end(), operands.begin(), operands.end());
        return *this;
    }
    // An instruction whose operands end with a literal string; without its
    // terminator when `terminate` is false (the text fills whole words).
    Module& OpWithString(u32 opcode, std::vector<u32> operands, std::string text,
                         bool terminate = true) {
        // The zero goes in before the padding, so a text that already fills whole words gains one
        // more word for it. Without it, "main" packs into exactly one word that holds no zero
        // byte.
        if (terminate) {
            text.push_back('\0');
        }
        // Rounds up to whole words with zero bytes: "ScratchBuffer" is 13 characters, 14 with its
        // terminator, and becomes 16 bytes or four words.
        text.resize((text.size() + 3) / 4 * 4, '\0');
        std::vector<u32> packed(text.size() / 4);
        std::memcpy(packed.data(), text.data(), text.size());
        operands.insert(operands.end(), packed.begin(), packed.end());
        return Op(opcode, std::move(operands));
    }
    std::vector<u32> words;
};

constexpr u32 OpName = 5, OpEntryPoint = 15, OpExecutionMode = 16, OpTypeInt = 21,
              OpTypeImage = 25, OpTypeSampler = 26, OpTypeStruct = 30, OpTypePointer = 32,
              OpVariable = 59, OpDecorate = 71;
constexpr u32 kUniformConstant = 0, kUniform = 2, kStorageBuffer = 12;
constexpr u32 kBinding = 33;

// A module with one buffer "ScratchBuffer" at binding 3 and entry "run".
Module WellFormed() {
    // A bound of 20 leaves ids up to 19 valid. The tests that extend this module use ids 7 to 19,
    // so new ones need a larger bound.
    Module module{20};
    module.OpWithString(OpEntryPoint, {5, 1}, "run")
        .Op(OpExecutionMode, {1, 17, 8, 4, 1})
        .OpWithString(OpName, {4}, "ScratchBuffer")
        .Op(OpDecorate, {4, kBinding, 3})
        .Op(OpTypeInt, {2, 32, 0})
        .Op(OpTypeStruct, {3, 2})
        .Op(OpTypePointer, {6, kStorageBuffer, 3})
        .Op(OpVariable, {6, 4, kStorageBuffer});
    return module;
}

TEST(Fsr411ReflectTest, ReadsEntryWorkgroupAndBindingsByKind) {
    Module module = WellFormed();
    // The kind of a binding comes from the variable's storage class and, for kUniformConstant,
    // from the type its pointer leads to. Among the images, the second last operand tells sampled
    // (1) from storage (2), and the dimension operand 5 makes image 12 a texel buffer.
    module.Op(OpTypeSampler, {7})
        .Op(OpTypePointer, {8, kUniformConstant, 7})
        .OpWithString(OpName, {9}, "linear")
        .Op(OpDecorate, {9, kBinding, 0})
        .Op(OpVariable, {8, 9, kUniformConstant})
        // Sampled image, storage image, storage texel buffer.
        .Op(OpTypeImage, {10, 2, 1, 0, 0, 0, 1, 0})
        .Op(OpTypeImage, {11, 2, 1, 0, 0, 0, 2, 1})
        .Op(OpTypeImage, {12, 2, 5, 0, 0, 0, 2, 1})
        .Op(OpTypePointer, {13, kUniformConstant, 10})
        .Op(OpTypePointer, {14, kUniformConstant, 11})
        .Op(OpTypePointer, {15, kUniformConstant, 12})
        .OpWithString(OpName, {16}, "r_velocity")
        .OpWithString(OpName, {17}, "rw_recurrent_0_1")
        .OpWithString(OpName, {18}, "a_1b_1")
        .Op(OpDecorate, {16, kBinding, 1})
        .Op(OpDecorate, {17, kBinding, 2})
        .Op(OpDecorate, {18, kBinding, 4})
        .Op(OpVariable, {13, 16, kUniformConstant})
        .Op(OpVariable, {14, 17, kUniformConstant})
        .Op(OpVariable, {15, 18, kUniformConstant})
        // A second variable at binding 1 and a uniform block at binding 5.
        .OpWithString(OpName, {19}, "cbRCAS")
        .Op(OpDecorate, {19, kBinding, 5})
        .Op(OpVariable, {13, 19, kUniform});
    // The variable cbRCAS reuses pointer type 13, which leads to a sampled image, yet a uniform
    // buffer is expected for it: the storage class kUniform decides before the pointee is looked
    // at.
    const std::optional<Fsr411::Reflection> reflection = Fsr411::Reflect(module.words);
    ASSERT_TRUE(reflection);
    EXPECT_EQ(reflection->entry_point, "run");
    EXPECT_EQ(reflection->workgroup_size, (std::array<u32, 3>{8, 4, 1}));
    // Bindings come in the order of their OpVariable instructions, not by number, hence 3 before
    // 0. A trailing "_1" is dropped where another number precedes it, as in "rw_recurrent_0_1",
    // but stays in "a_1b_1", where "1b" precedes it.
    const std::vector<Fsr411::Binding> expected{
        {3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, "ScratchBuffer"},
        {0, VK_DESCRIPTOR_TYPE_SAMPLER, "linear"},
        {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_velocity"},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, "rw_recurrent_0"},
        {4, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, "a_1b_1"},
        {5, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, "cbRCAS"},
    };
    EXPECT_EQ(reflection->bindings, expected);
}

// Each case is malformed; the reflector must refuse it without reading
// outside the module or its own tables.
TEST(Fsr411ReflectTest, RefusesMalformedModules) {
    // The label is printed on failure, since the words alone would not tell which case broke.
    struct Case {
        const char* what;
        std::vector<u32> words;
    };
    std::vector<Case> cases;
    {
        std::vector<u32> words = WellFormed().words;
        // The final OpVariable is four words long. Two remain while its length field still says
        // four.
        words.resize(words.size() - 2);
        cases.push_back({"truncated: the last instruction runs past the end", words});
    }
    {
        std::vector<u32> words = WellFormed().words;
        // A zero word has a length of zero, so a parser that steps by the length would stay on it
        // forever.
        words.push_back(0);
        cases.push_back({"an instruction of no words", words});
    }
    // With a bound of 20 the last valid id is 19, so 20 is the first value that would index one
    // past a table with an entry per id.
    cases.push_back({"OpName id at the bound",
                     Module{20}.OpWithString(OpName, {20}, "ScratchBuffer").words});
    // Operands are as untrusted as result ids: this and the following cases put the bad id in a
    // decoration target, a variable's type, a pointee and an image type.
    cases.push_back({"OpDecorate id far past the bound",
                     Module{20}.Op(OpDecorate, {0x3fffff, kBinding, 0}).words});
    cases.push_back({"OpVariable type past the bound",
                     Module{20}.Op(OpVariable, {4000, 4, kStorageBuffer}).words});
    cases.push_back({"OpTypePointer pointee past the bound",
                     Module{20}.Op(OpTypePointer, {6, kStorageBuffer, 21}).words});
    cases.push_back({"OpTypeImage id past the bound",
                     Module{20}.Op(OpTypeImage, {25, 2, 1, 0, 0, 0, 2, 1}).words});
    // The 16 characters fill four words exactly, so a search for the end of the string would leave
    // the instruction, and here the module too.
    cases.push_back({"OpName without its terminator",
                     Module{20}.OpWithString(OpName, {4}, "ScratchBufferXYZ", false).words});
    cases.push_back({"OpEntryPoint name without its terminator",
                     Module{20}.OpWithString(OpEntryPoint, {5, 1}, "main", false).words});
    // The storage class is left out. As this is the last instruction, reading that operand would
    // go past the end of the words.
    cases.push_back({"OpVariable too short for its operands",
                     Module{20}.Op(OpVariable, {6, 4}).words});
    // Just a header, but its bound claims about four billion ids. It has to be refused before
    // tables are sized from it.
    cases.push_back({"a bound beyond any module's", Module{0xffffffff}.words});
    for (const Case& c : cases) {
        EXPECT_FALSE(Fsr411::Reflect(c.words)) << c.what;
    }
}

TEST(Fsr411AssetsTest, FolderFromTheEnvironmentOrTheDefault) {
    struct Case {
        const char* value; // null: unset
        const char* folder;
    };
    // The folder is asked for again after each change in one process, so AssetFolder must read the
    // environment on every call and not keep its first answer.
    for (const Case& c : {Case{nullptr, "fsr4_411"}, Case{"", "fsr4_411"},
                          Case{"/opt/fsr/411", "/opt/fsr/411"}}) {
        // A null value cannot go to setenv, so it stands for removing the variable.
        if (c.value == nullptr) {
            unsetenv("QUARN_FSR411_DIR");
        } else {
            setenv("QUARN_FSR411_DIR", c.value, 1);
        }
        EXPECT_EQ(Fsr411::AssetFolder(), c.folder);
    }
    // The environment is shared by the whole process. A leftover value would redirect later tests
    // that rely on the default folder.
    unsetenv("QUARN_FSR411_DIR");
}

class Fsr411RunnerTest : public testing::Test {
protected:
    // The view is declared after the image and is therefore destroyed before it. Frames carry only
    // the raw handles, so a target has to live until the GPU has finished with it.
    struct Target {
        std::unique_ptr<VideoCore::UniqueImage> image;
        vk::UniqueImageView view;
        u32 width = 0;
        u32 height = 0;
    };

    // The scheduler is built from the instance, so the instance comes first. The member order
    // below gives the reverse order at destruction.
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
    }
    void TearDown() override {
        // Runs out whatever the test left recorded or submitted before the fixture's scheduler and
        // instance go.
        scheduler->Finish();
    }

    // The runner gets its wait as a callback, which notes the tick and then really waits. The
    // callback holds this fixture's address, so the runner must not outlive the test.
    std::unique_ptr<Fsr411::Upscaler> MakeRunner(const fs::path& folder) {
        return std::make_unique<Fsr411::Upscaler>(
            instance->GetPhysicalDevice(), instance->GetDevice(), folder.string(),
            [this](u64 tick) {
                waited.push_back(tick);
                scheduler->Wait(tick);
            });
    }

    // An r32ui storage image in the general layout.
    Target MakeOutput(u32 width, u32 height) {
        Target target{std::make_unique<VideoCore::UniqueImage>(instance->GetDevice(),
                                                               instance->GetAllocator()),
                      {}, width, height};
        // Besides storage use the image needs transfer-source use, because ReadRecords copies from
        // it. An integer format keeps the record words bit-exact, including those that are really
        // floats.
        target.image->Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = vk::Format::eR32Uint,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        target.view = instance->GetDevice()
                          .createImageViewUnique(vk::ImageViewCreateInfo{
                              .image = target.image->image,
                              .viewType = vk::ImageViewType::e2D,
                              .format = vk::Format::eR32Uint,
                              .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                          })
                          .value;
        // Goes into the scheduler's open command buffer, ahead of the passes that write the image.
        // The old layout is undefined, so there is no earlier access to wait for and no content is
        // kept.
        Barrier(target, vk::PipelineStageFlagBits::eTopOfPipe, {},
                vk::PipelineStageFlagBits::eComputeShader, vk::AccessFlagBits::eShaderWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        return target;
    }

    void Barrier(const Target& target, vk::PipelineStageFlags src, vk::AccessFlags src_access,
                 vk::PipelineStageFlags dst, vk::AccessFlags dst_access, vk::ImageLayout from,
                 vk::ImageLayout to) {
        // Both queue family fields are ignored because ownership stays with one queue. The range
        // is the single mip level and layer that MakeOutput creates.
        const vk::ImageMemoryBarrier barrier{
            .srcAccessMask = src_access,
            .dstAccessMask = dst_access,
            .oldLayout = from,
            .newLayout = to,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = target.image->image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        scheduler->CommandBuffer().pipelineBarrier(src, dst, {}, {}, {}, barrier);
    }

    // The pass records the stand-in passes copied into the output's corner.
    std::vector<u32> ReadRecords(const Target& target) {
        // Makes the passes' shader writes visible to the copy. The image is left in the
        // transfer-source layout, so it cannot serve as a runner's output again without another
        // barrier.
        Barrier(target, vk::PipelineStageFlagBits::eComputeShader, vk::AccessFlagBits::eShaderWrite,
                vk::PipelineStageFlagBits::eTransfer, vk::AccessFlagBits::eTransferRead,
                vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
        VulkanTest::HostBuffer buffer(*instance, kPassCount * kRecordWords * sizeof(u32));
        // No row length is given, which means tightly packed rows of 64 words. The output must be
        // at least 64 pixels wide and as high as the number of passes.
        scheduler->CommandBuffer().copyImageToBuffer(
            target.image->image, vk::ImageLayout::eTransferSrcOptimal, buffer.Handle(),
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {kRecordWords, kPassCount, 1}});
        // The copy has only been recorded so far. The mapped memory is valid to read once the
        // submission has finished.
        scheduler->Finish();
        const std::span<const u32> words = buffer.As<u32>();
        // Copies the words out, as the host buffer goes at the end of this function.
        return {words.begin(), words.end()};
    }

    // Takes the command buffer and the tick that belongs to it at the moment of the call. After a
    // flush or finish a new frame has to be made, or it would name a buffer already submitted.
    Fsr411::Frame MakeFrame(const Target& output, u32 render_width, u32 render_height) {
        Fsr411::Frame frame;
        frame.cmd = scheduler->CommandBuffer();
        frame.output = {output.image->image, *output.view, output.width, output.height};
        frame.render_width = render_width;
        frame.render_height = render_height;
        frame.tick = scheduler->CurrentTick();
        return frame;
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    // Ticks in the order in which the runner asked to wait. Waits made directly on the scheduler
    // do not appear here.
    std::vector<u64> waited;
};

// Reinterprets the bits and does not convert the value: 0x3f000000 becomes 0.5.
float F(u32 word) {
    return std::bit_cast<float>(word);
}

TEST_F(Fsr411RunnerTest, DispatchSizesAndConstantsReadBack) {
    struct Case {
        u32 output_width, output_height, render_width, render_height;
        bool second_model, sharpen, auto_exposure;
        u32 variant_index;
        const char* described;
        std::array<std::array<u32, 2>, 29> groups;
    };
    // The two cases are opposites: the first runs both optional passes at sizes that do not divide
    // evenly, the second runs neither on the larger tier. Group counts round up: in the first,
    // pass 0 covers 1280x720 with 20x12 groups, as 720 / 64 is 11.25, and pass 1 covers 1900x1000
    // with 119x63, as 1900 / 16 is 118.75.
    const std::array cases{
        Case{1900, 1000, 1280, 720, false, true, true, 0, "t1080_m0 output 1900x1000",
             {{{20, 12}, {119, 63}, {77, 1}, {15, 500}, {77, 1}, {15, 500}, {77, 1}, {8, 250},
               {39, 1}, {8, 250}, {39, 1}, {8, 250}, {39, 1}, {4, 125}, {16, 1}, {4, 125},
               {16, 1}, {4, 125}, {16, 1}, {4, 125}, {39, 1}, {8, 250}, {39, 1}, {8, 250},
               {77, 1}, {15, 500}, {77, 1}, {60, 32}, {119, 63}}}},
        Case{3840, 2160, 1920, 1080, true, false, false, 3, "t2160_m1 output 3840x2160",
             {{{30, 17}, {240, 135}, {94, 1}, {30, 1080}, {94, 1}, {30, 1080}, {94, 1},
               {15, 540}, {47, 1}, {15, 540}, {47, 1}, {15, 540}, {47, 1}, {8, 270}, {24, 1},
               {8, 270}, {24, 1}, {8, 270}, {24, 1}, {8, 270}, {47, 1}, {15, 540}, {47, 1},
               {15, 540}, {94, 1}, {30, 1080}, {94, 1}, {120, 68}, {240, 135}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.described);
        // A new runner for each case, so that each frame is the first after creation, as the
        // constants checked below expect.
        const auto runner = MakeRunner(kAssets);
        const Target output = MakeOutput(c.output_width, c.output_height);
        Fsr411::Frame frame = MakeFrame(output, c.render_width, c.render_height);
        frame.second_model = c.second_model;
        frame.sharpen = c.sharpen;
        frame.sharpness = 0.5f;
        frame.auto_exposure = c.auto_exposure;
        frame.jitter = {0.25f, -0.125f};
        // Different values on the two axes, here and in the jitter, show up a swap of x and y.
        frame.motion_scale = {2.0f, 3.0f};
        frame.exposure = 0.0f;
        frame.reset = true;
        ASSERT_TRUE(runner->Record(frame)) << runner->Error();
        EXPECT_EQ(runner->Error(), "");
        EXPECT_EQ(runner->Describe(), c.described);
        const std::vector<u32> records = ReadRecords(output);

        for (u32 pass = 0; pass < kPassCount; ++pass) {
            SCOPED_TRACE(Fsr411::kPasses[pass]);
            const u32* record = records.data() + pass * kRecordWords;
            // The first pass depends on auto exposure and the last on sharpening. The passes
            // between them run in either case.
            const bool skipped = (pass == 0 && !c.auto_exposure) || (pass == 28 && !c.sharpen);
            if (skipped) {
                EXPECT_EQ(record[5], 0u);
                continue;
            }
            // The low half names the pass, so pass 5 must leave 0xC0DE0005 in row 5. A pipeline
            // bound in the wrong place would not match.
            EXPECT_EQ(record[5], 0xC0DE0000u | pass);
            EXPECT_EQ(record[0], c.groups[pass][0]);
            EXPECT_EQ(record[1], c.groups[pass][1]);
            EXPECT_EQ(record[2], 1u);
            EXPECT_EQ(record[3], Fsr411::kPasses[pass].ends_with("_post") ? 64u : 8u);
            EXPECT_EQ(record[4], c.variant_index);
            EXPECT_EQ(record[6], 2654435761u); // the network data's second word
            // The width is first rounded up to a multiple of 8 and then halved: 1900 becomes 1904
            // and then 952, where halving alone would give 950.
            EXPECT_EQ(record[7], ((c.output_width + 7) & ~7u) >> 1);
        }
        // The constants of pass 1, which start after the eight words checked above.
        const u32* mlsr = records.data() + 1 * kRecordWords + 8;
        const float ow = static_cast<float>(c.output_width);
        const float rw = static_cast<float>(c.render_width);
        EXPECT_FLOAT_EQ(F(mlsr[0]), 1.0f / ow);
        // Output over render size, for example 1900 / 1280 = 1.484375.
        EXPECT_FLOAT_EQ(F(mlsr[2]), ow / rw);
        EXPECT_FLOAT_EQ(F(mlsr[6]), 0.25f);
        EXPECT_FLOAT_EQ(F(mlsr[7]), -0.125f);
        // The motion scale is divided by the render size, not the output size: 2 / 1280 on x and 3
        // / 720 on y in the first case.
        EXPECT_FLOAT_EQ(F(mlsr[8]), 2.0f / rw);
        EXPECT_FLOAT_EQ(F(mlsr[9]), 3.0f / static_cast<float>(c.render_height));
        EXPECT_FLOAT_EQ(F(mlsr[10]), ow);
        EXPECT_EQ(mlsr[16], c.output_width);
        EXPECT_EQ(mlsr[17], c.output_height);
        EXPECT_EQ(mlsr[18], 1u);
        EXPECT_EQ(mlsr[19], c.render_width);
        EXPECT_EQ(mlsr[20], c.render_height);
        EXPECT_FLOAT_EQ(F(mlsr[21]), 1.0f); // no exposure given
        EXPECT_FLOAT_EQ(F(mlsr[22]), 0.0f); // first frame after creation
        EXPECT_EQ(mlsr[23], c.sharpen ? 1u : 0u);
        // The sharpness is passed on even when sharpening is off; the flag before it is what
        // differs between the cases.
        EXPECT_FLOAT_EQ(F(mlsr[24]), 0.5f);
        // Without auto exposure the network reads the unit exposure.
        EXPECT_FLOAT_EQ(F(records[1 * kRecordWords + 42]), c.auto_exposure ? 0.0f : 1.0f);
        if (c.auto_exposure) {
            const u32* spd = records.data() + 0 * kRecordWords + 34;
            EXPECT_EQ(spd[0], 10u); // floor(log2(1280))
            // The total number of groups, which matches the 20x12 dispatch expected for pass 0.
            EXPECT_EQ(spd[1], 20u * 12u);
            EXPECT_FLOAT_EQ(F(spd[4]), 1.0f / rw);
            EXPECT_FLOAT_EQ(F(spd[6]), 1.0f);
        }
        if (c.sharpen) {
            const u32* rcas = records.data() + 28 * kRecordWords + 34;
            EXPECT_FLOAT_EQ(F(rcas[0]), 0.5f); // 2^(2 * 0.5 - 2)
            // The same 0.5 as a half float, 0x3800, packed into both halves of the word.
            EXPECT_EQ(rcas[1], 0x38003800u);
            EXPECT_FLOAT_EQ(F(rcas[4]), 1.0f);
        }
    }
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<u8> ReadBytes(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

void WriteBytes(const fs::path& path, std::span<const u8> bytes) {
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void WriteWords(const fs::path& path, std::span<const u32> words) {
    WriteBytes(path, {reinterpret_cast<const u8*>(words.data()), words.size_bytes()});
}

std::vector<u32> ReadWords(const fs::path& path) {
    const std::vector<u8> bytes = ReadBytes(path);
    // Rounds down to whole words, so up to three trailing bytes are dropped.
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Every failure is final for the frame and for the set-up it names: the
// caller falls back instead of rebuilding each frame.
TEST_F(Fsr411RunnerTest, FailuresNameTheirCauseAndAreFatal) {
    const ::Test::TempFolder folder{"fsr411_failures"};
    const fs::path root = folder.Path();
    // The expected texts contain full paths, so they are built from the temporary root and not
    // written out.
    const std::string pass3 = (root / "t1080_m0" / "pass3.spv").string();
    const std::string initializer = (root / "t1080_m0" / "initializer.bin").string();
    using Change = std::function<void(const fs::path& folder)>;
    struct Case {
        const char* what;
        Change change;
        std::string expected;
        // The default sizes select the t1080_m0 variant, the one whose files the changes below
        // edit.
        u32 output_width = 1280, output_height = 720, render_width = 960, render_height = 540;
    };
    // Cuts the file or extends it with zero bytes. The size is captured by value, since the
    // returned function runs long after this call.
    const auto resize = [](u64 size) {
        return [size](const fs::path& path) {
            std::vector<u8> bytes = ReadBytes(path);
            bytes.resize(size, 0);
            WriteBytes(path, bytes);
        };
    };
    const auto on_pass3 = [](std::function<void(const fs::path&)> edit) {
        return [edit](const fs::path& folder) { edit(folder / "t1080_m0" / "pass3.spv"); };
    };
    const auto on_initializer = [](std::function<void(const fs::path&)> edit) {
        return [edit](const fs::path& folder) { edit(folder / "t1080_m0" / "initializer.bin"); };
    };
    // Word 0 is the SPIR-V magic, 1 the version and 3 the id bound; the cases below edit each of
    // them.
    const auto edit_word = [](u32 index, u32 value) {
        return [index, value](const fs::path& path) {
            std::vector<u32> words = ReadWords(path);
            words[index] = value;
            WriteWords(path, words);
        };
    };
    const std::string missing_tail = " (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)";
    // The cases follow the stages of loading. 17 bytes are not whole words and count as missing,
    // while 16 bytes are whole words but shorter than the 20-byte header. The magic 0x03022307 is
    // the right one with its bytes reversed. The changed version word gets through the reflector
    // and fails only at module creation.
    const std::vector<Case> cases{
        {"no pass file", on_pass3([](const fs::path& path) { fs::remove(path); }),
         "missing " + pass3 + missing_tail},
        {"17 bytes", on_pass3(resize(17)), "missing " + pass3 + missing_tail},
        {"16 bytes", on_pass3(resize(16)), pass3 + ": not SPIR-V"},
        {"wrong magic", on_pass3(edit_word(0, 0x03022307)), pass3 + ": not SPIR-V"},
        {"truncated inside an instruction", on_pass3([](const fs::path& path) {
             std::vector<u32> words = ReadWords(path);
             words.resize(6); // the header and the first word of a longer instruction
             WriteWords(path, words);
         }),
         pass3 + ": malformed SPIR-V"},
        {"ids at or above a shrunken bound", on_pass3(edit_word(3, 2)),
         pass3 + ": malformed SPIR-V"},
        {"a name without its terminator", on_pass3([](const fs::path& path) {
             const Module unterminated =
                 Module{20}.OpWithString(OpName, {4}, "ScratchBufferXYZ", false);
             WriteWords(path, unterminated.words);
         }),
         pass3 + ": malformed SPIR-V"},
        {"refused by the validator", on_pass3(edit_word(1, 0x00ff0000)),
         pass3 + ": layout or module creation failed"},
        {"a binding no resource answers to", on_pass3([](const fs::path& path) {
             // A module that reflects properly but has a buffer name the runner cannot match to a
             // resource.
             fs::copy_file(kAssets / "stray.spv", path, fs::copy_options::overwrite_existing);
         }),
         pass3 + ": unknown resource StrayBuffer"},
        {"initializer one byte short", on_initializer(resize(131071)),
         "missing or wrong " + initializer},
        {"initializer one byte long", on_initializer(resize(131073)),
         "missing or wrong " + initializer},
        {"render wider than the output", {}, "unsupported size 1281x720 -> 1280x720", 1280, 720,
         1281, 720},
        {"output too wide", {}, "unsupported size 960x540 -> 3841x2160", 3841, 2160, 960, 540},
        {"output too high", {}, "unsupported size 960x540 -> 3840x2161", 3840, 2161, 960, 540},
        {"no render size", {}, "unsupported size 0x540 -> 1280x720", 1280, 720, 0, 540},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from an untouched copy of the assets, so one case's damage cannot cause the next
        // one's failure.
        fs::remove_all(root);
        fs::create_directories(root);
        fs::copy(kAssets / "t1080_m0", root / "t1080_m0", fs::copy_options::recursive);
        // The size cases have no file change, and calling an empty std::function would throw.
        if (c.change) {
            c.change(root);
        }
        const auto runner = MakeRunner(root);
        const Target output = MakeOutput(c.output_width, c.output_height);
        const Fsr411::Frame frame = MakeFrame(output, c.render_width, c.render_height);
        EXPECT_FALSE(runner->Record(frame));
        EXPECT_EQ(runner->Error(), c.expected);
        EXPECT_TRUE(runner->Fatal());
        // MakeOutput recorded a barrier on this case's image, so that command buffer has to run
        // before the image is destroyed.
        scheduler->Finish();
    }
    fs::remove_all(root);
}

// Each new variant or size re-creates the resources; the frames recorded
// before may still run, so re-creation waits for the newest of their ticks.
TEST_F(Fsr411RunnerTest, ReCreationWaitsForEarlierFrames) {
    struct Step {
        u32 output_width, output_height, render_width, render_height;
        bool second_model;
        const char* described;
    };
    // The second and third steps exceed 1920x1080 by one pixel, first in width and then in height,
    // and both select the 2160 tier. The third also changes the model.
    const std::array steps{
        // The render size may equal the output size.
        Step{1920, 1080, 1920, 1080, false, "t1080_m0 output 1920x1080"},
        Step{1921, 1080, 1280, 720, false, "t2160_m0 output 1921x1080"},
        Step{1920, 1081, 1280, 720, true, "t2160_m1 output 1920x1081"},
    };
    const auto runner = MakeRunner(kAssets);
    std::vector<u64> expected_waits;
    // Zero means that no frame was recorded yet: the first creation has nothing to wait for.
    u64 previous_tick = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.described);
        const Target output = MakeOutput(step.output_width, step.output_height);
        Fsr411::Frame frame = MakeFrame(output, step.render_width, step.render_height);
        frame.second_model = step.second_model;
        ASSERT_TRUE(runner->Record(frame)) << runner->Error();
        EXPECT_EQ(runner->Describe(), step.described);
        if (previous_tick != 0) {
            expected_waits.push_back(previous_tick);
        }
        // Compares the whole history, which catches extra waits too: empty after the first step,
        // then the first tick, then the first and second.
        EXPECT_EQ(waited, expected_waits);
        previous_tick = frame.tick;
        // Submits the frame so that its tick can complete. The wait below goes to the scheduler
        // directly and so adds nothing to the log.
        scheduler->Flush();
        // The output goes with this step: the frame must be done with it.
        scheduler->Wait(frame.tick);
    }
    // Another frame of the same variant and size re-creates nothing.
    const Target output = MakeOutput(1920, 1081);
    // The output is a different image of the same size, so the runner's resources must not depend
    // on which image it gets.
    Fsr411::Frame frame = MakeFrame(output, 1280, 720);
    frame.second_model = true;
    EXPECT_TRUE(runner->Record(frame)) << runner->Error();
    EXPECT_EQ(waited, expected_waits);
    scheduler->Finish();
}

// Timestamps are read eight frames late, without waiting; the summary comes
// once 300 frames were measured.
TEST_F(Fsr411RunnerTest, ProfileLineAfterThreeHundredMeasuredFrames) {
    // The variable is set only while the runner is constructed, so that is when it has to be read.
    setenv("QUARN_FSR4_PROFILE", "1", 1);
    const auto runner = MakeRunner(kAssets);
    unsetenv("QUARN_FSR4_PROFILE");
    const Target output = MakeOutput(64, 64);
    const auto record_frames = [&](u32 count) {
        testing::internal::CaptureStdout();
        for (u32 frame = 0; frame < count; ++frame) {
            // The frame is made inside the loop because each finish below ends the command buffer
            // and the tick.
            EXPECT_TRUE(runner->Record(MakeFrame(output, 64, 64))) << runner->Error();
            // Ensures the timestamps of earlier frames are complete when the runner comes to read
            // them, which makes the count exact.
            scheduler->Finish();
        }
        return ::Test::CapturedStdout();
    };
    // With eight frames of delay, 307 recorded frames give 299 measured ones. The next frame
    // brings the 300th and with it the summary.
    const std::string before = record_frames(307);
    EXPECT_EQ(before.find("FSR 4.1.1 profile"), std::string::npos);
    const std::string summary = record_frames(1);
    EXPECT_EQ(summary.find("FSR 4.1.1 profile: "), 0u) << summary;
    EXPECT_NE(summary.find(" ms/frame  prepass\n"), std::string::npos) << summary;
}

} // namespace Fsr411Tests
