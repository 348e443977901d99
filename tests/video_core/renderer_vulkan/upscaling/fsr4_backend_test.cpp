// The FSR 4 backend, its jobs and the model context on lavapipe, with the test
// passes standing in for the model files.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "fsr4_test_device.h"
#include "fsr4_test_shaders/layout_no_bindings_comp.h"
#include "fsr4_test_shaders/layout_sampled_buffer_comp.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_context.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Fsr4BackendTest {

using namespace Fsr4;
using Fsr4Test::Image;

// These are the model interface's own format codes, not VkFormat values. A registration has to
// pair each with the Vulkan format its image was made with, for example 28 with
// VK_FORMAT_R32_SFLOAT.
constexpr std::uint32_t kRgba16fCode = 4;
constexpr std::uint32_t kRg16fCode = 18;
constexpr std::uint32_t kR32fCode = 28;
constexpr std::uint32_t kRenderSize = 32;
constexpr std::uint32_t kOutputSize = 64;
constexpr float kColour[4] = {0.5f, 0.25f, 0.125f, 1.0f};
// The first three channels of kColour as half floats: 0.5 is 2^-1, so its biased exponent is 14
// and its bits are 14 << 10 = 0x3800. Keep the two arrays in step.
constexpr std::uint16_t kColourHalves[3] = {0x3800, 0x3400, 0x3000};

// The model's resources in the order the context creates them.
enum ModelResource : std::uint32_t {
    // The values are indices into the backend's resource table, which hands them out from zero in
    // order of creation. A changed creation order in the context therefore has to be followed
    // here. kModelResources is both the count and the first index past the model's own resources.
    kScratch,
    kInitializer,
    kColourHistory,
    kHistory0,
    kHistory1,
    kPreOutput,
    kSharpenInput,
    kExposure,
    kSpdCounter,
    kSpdLuminance,
    kModelResources,
};

// Scratch words the test passes write.
constexpr std::uint32_t kChainWord = 1024;
// The chain takes one word per pass after kChainWord, so passes 1 to 12 fill 1025 to 1036 and stay
// below this word. The group counts take three words per pass from 2048, which puts pass 12 at
// 2084 to 2086.
constexpr std::uint32_t kHistoryWord = 1040;
constexpr std::uint32_t kExposureWord = 1041;
constexpr std::uint32_t kSharpenWord = 1042;
constexpr std::uint32_t kGroupWords = 2048;

// The jobs the model context schedules, as the backend receives them.
std::vector<Job> scheduled_jobs;

// Stands in for the table's schedule_job. It is a plain function pointer without room for state,
// which is why the list is global. The job is copied before it is passed on, so the list stays
// valid after the caller's job is gone, and the backend still behaves as usual.
std::int32_t RecordingScheduleJob(ModelContextHead* record, const Job* job) {
    scheduled_jobs.push_back(*job);
    return ScheduleJob(record, job);
}

class Fsr4Backend : public testing::Test {
protected:
    void SetUp() override {
        // Lavapipe lacks a capability the backend insists on, so the tests replace the reported
        // set with a full one. TearDown passes null to go back to what the device itself reports,
        // which keeps the override from reaching other tests.
        const DeviceCaps full = FullDeviceCaps();
        SetDeviceCapabilities(&full);
    }
    void TearDown() override {
        SetDeviceCapabilities(nullptr);
    }

    BackendContext& Context(Fsr4Test::Backend& backend) {
        return *static_cast<BackendContext*>(backend.Table().context);
    }

    Fsr4Test::Device device;
};

// Job pipelines are numbered from one, with zero meaning none, so pass 0 is pipeline 1. Passing -1
// as the pass wraps round to zero, which one test uses on purpose.
Job Compute(std::uint32_t pass, std::uint32_t x = 1, std::uint32_t y = 1, std::uint32_t z = 1) {
    Job job{};
    job.kind = JobKind::Compute;
    job.pipeline = pass + 1;
    job.groups[0] = x;
    job.groups[1] = y;
    job.groups[2] = z;
    // Zero is a valid resource index, the first one created, so unused slots have to be filled
    // with kNoResource. Without this a forgotten binding would silently refer to resource 0
    // instead of being reported.
    std::fill(std::begin(job.sampled), std::end(job.sampled), kNoResource);
    std::fill(std::begin(job.storage), std::end(job.storage), kNoResource);
    return job;
}

// Sets the first channel alone; the other three stay zero. That is enough for the one-channel
// images and the scheduling checks it is used for.
Job Clear(std::uint32_t target, float value) {
    Job job{};
    job.kind = JobKind::Clear;
    job.clear_target = target;
    job.clear_colour[0] = value;
    return job;
}

// Type 2 is an image and type 0, used by CreateBuffer, a buffer. A failure is noted without
// stopping the test, and the index starts as kNoResource so that it cannot be mistaken for
// resource 0.
std::uint32_t CreateImage(ModelContextHead* head, std::uint32_t format, std::uint32_t width,
                          std::uint32_t height) {
    const ResourceDescription description{.type = 2, .format = format, .width = width,
                                          .height = height, .reserved = {}, .data = nullptr,
                                          .data_size = 0};
    std::uint32_t index = kNoResource;
    EXPECT_EQ(head->table.create_res(head, &description, 0, &index), kOk);
    return index;
}

// The width counts 32-bit words: a buffer of 4 holds 16 bytes, which the copy range checks below
// rely on.
std::uint32_t CreateBuffer(ModelContextHead* head, std::uint32_t words) {
    const ResourceDescription description{.type = 0, .format = 0, .width = words, .height = 0,
                                          .reserved = {}, .data = nullptr, .data_size = 0};
    std::uint32_t index = kNoResource;
    EXPECT_EQ(head->table.create_res(head, &description, 0, &index), kOk);
    return index;
}

TEST_F(Fsr4Backend, CreationChecksTheDeviceAndTheDescription) {
    // Lavapipe as it is: no linear compute derivatives.
    SetDeviceCapabilities(nullptr);
    EXPECT_EQ(Fsr4Test::Backend{device}.Result(), VK_ERROR_FORMAT_NOT_SUPPORTED);

    struct Caps {
        const char* name;
        // A pointer to member lets each row name the one flag to switch off. The rest of the set
        // stays full, so the result can be put down to that flag.
        bool DeviceCaps::*missing;
        VkResult result;
    };
    for (const Caps& row : {Caps{"8-bit integers", &DeviceCaps::int8, VK_ERROR_FEATURE_NOT_PRESENT},
                            Caps{"half float", &DeviceCaps::half_float,
                                 VK_ERROR_FEATURE_NOT_PRESENT},
                            Caps{"derivatives", &DeviceCaps::compute_derivatives_linear,
                                 VK_ERROR_FORMAT_NOT_SUPPORTED},
                            Caps{"formats", &DeviceCaps::formats_sample_and_filter,
                                 VK_ERROR_FORMAT_NOT_SUPPORTED}}) {
        DeviceCaps caps = FullDeviceCaps();
        caps.*row.missing = false;
        SetDeviceCapabilities(&caps);
        EXPECT_EQ(Fsr4Test::Backend{device}.Result(), row.result) << row.name;
    }
    const DeviceCaps full = FullDeviceCaps();
    SetDeviceCapabilities(&full);

    const Fsr4Test::Assets assets = Fsr4Test::TestAssets();
    // The description claims one byte less than the context needs, which must be refused even
    // though the memory behind it is large enough.
    std::vector<std::byte> memory(kContextMemorySize);
    InterfaceTable table{};
    CreateDescription description =
        Fsr4Test::Description(device, assets, memory.data(), kContextMemorySize - 1);
    EXPECT_EQ(ffxFsr4VkCreateContext(&description, &table), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(ffxFsr4VkCreateContext(nullptr, &table), VK_ERROR_INITIALIZATION_FAILED);

    struct Broken {
        const char* name;
        void (*change)(CreateDescription&);
        VkResult result;
    };
    // Each row starts from a valid description and breaks one thing. The lambdas capture nothing,
    // so they convert to the plain function pointer in Broken.
    for (const Broken& row : {
             // SPIR-V is a stream of 4-byte words, so 6 bytes cannot be a whole module.
             Broken{"6-byte pass", [](CreateDescription& d) { d.shaders[3].size = 6; },
                    VK_ERROR_INVALID_SHADER_NV},
             Broken{"size without code", [](CreateDescription& d) { d.shaders[3].code = nullptr; },
                    VK_ERROR_INVALID_SHADER_NV},
             Broken{"sampled image in pass 1",
                    [](CreateDescription& d) {
                        d.shaders[1] = {Fsr4TestShaders::kLayoutSampledBufferComp,
                                        sizeof(Fsr4TestShaders::kLayoutSampledBufferComp),
                                        nullptr};
                    },
                    VK_ERROR_INVALID_SHADER_NV},
             Broken{"initializer without size",
                    [](CreateDescription& d) { d.initializer_size = 0; },
                    VK_ERROR_INITIALIZATION_FAILED},
             Broken{"no device", [](CreateDescription& d) { d.device = VK_NULL_HANDLE; },
                    VK_ERROR_INITIALIZATION_FAILED},
         }) {
        description = Fsr4Test::Description(device, assets, memory.data(), kContextMemorySize);
        row.change(description);
        // Filling the table with 0xff makes the null check below meaningful: the context can be
        // null afterwards only because the failed creation wrote it.
        std::memset(&table, 0xff, sizeof(table));
        EXPECT_EQ(ffxFsr4VkCreateContext(&description, &table), row.result) << row.name;
        EXPECT_EQ(table.context, nullptr) << row.name;
    }
}

// The layout rules pass a module that SPIRV-Tools refuses: a compute entry
// point turned vertex.
TEST_F(Fsr4Backend, PassesGoThroughTheValidator) {
    Fsr4Test::Assets assets = Fsr4Test::TestAssets();
    std::vector<std::uint32_t> vertex(assets.passes[kPostPass].begin(),
                                      assets.passes[kPostPass].end());
    constexpr std::uint32_t OpEntryPoint = 15;
    bool changed = false;
    // A SPIR-V header is five words long. After it, each instruction's first word holds its length
    // in words in the high half and its opcode in the low half, so adding the high half steps to
    // the next instruction.
    for (std::size_t at = 5; at < vertex.size(); at += vertex[at] >> 16) {
        if ((vertex[at] & 0xffff) == OpEntryPoint) {
            // The first operand of OpEntryPoint is the execution model, and 0 is Vertex. The rest
            // of the module is left alone, so its bindings still match what the layout check
            // expects.
            vertex[at + 1] = 0;
            changed = true;
            break;
        }
    }
    ASSERT_TRUE(changed);
    const ShaderCode shader{vertex.data(), vertex.size() * 4, nullptr};
    // Passing the layout check on its own first shows that the failure below comes from the
    // validator and not from the bindings.
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&shader, kPostPass), VK_SUCCESS);
    assets.passes[kPostPass] = vertex;
    EXPECT_EQ(Fsr4Test::Backend(device, assets).Result(), VK_ERROR_INVALID_SHADER_NV);
}

TEST_F(Fsr4Backend, FrameSlotsAndConstantStaging) {
    Fsr4Test::Backend backend{device};
    ASSERT_EQ(backend.Result(), VK_SUCCESS);
    InterfaceTable& table = backend.Table();
    ModelContextHead* head = backend.Head();
    ConstantAllocation allocation{};
    // 300 KiB fits into a 512 KiB frame slot once but not twice, which the kTableFull check below
    // needs.
    const std::vector<std::byte> data(300 * 1024);

    // Staging needs an open frame to know which slot to write to, so it is refused before the
    // first BeginFrame.
    EXPECT_EQ(table.stage_cbuf(head, data.data(), 100, &allocation), kInvalidArgument);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 1), VK_SUCCESS);
    // Frame 1 has begun but its jobs have not been executed, so a second frame cannot be opened
    // yet.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&table, 2), VK_ERROR_VALIDATION_FAILED_EXT);
    EXPECT_EQ(table.stage_cbuf(head, data.data(), 100, &allocation), kOk);
    EXPECT_EQ(allocation.offset, 0u);
    EXPECT_EQ(allocation.size, 100u);
    EXPECT_EQ(table.stage_cbuf(head, data.data(), 100, &allocation), kOk);
    // Allocations start on 256-byte boundaries: the first took 100 bytes, and the next offset is
    // rounded up from 100 to 256.
    EXPECT_EQ(allocation.offset, 256u);
    EXPECT_EQ(table.stage_cbuf(head, data.data(), 0, &allocation), kBadSize);
    // One byte more than a whole slot of 0x80000 is a bad size, whereas a request that merely does
    // not fit in what is left gives kTableFull.
    EXPECT_EQ(table.stage_cbuf(head, data.data(), 0x80001, &allocation), kBadSize);
    EXPECT_EQ(table.stage_cbuf(head, data.data(), data.size(), &allocation), kOk);
    // The two small blocks end at 512 after rounding and the large one at 512 + 307200 = 307712. A
    // second large one would end at 614912, past the slot's 524288 bytes.
    EXPECT_EQ(table.stage_cbuf(head, data.data(), data.size(), &allocation), kTableFull);
    EXPECT_EQ(ffxFsr4VkRetireFrame(&table, 0), VK_ERROR_VALIDATION_FAILED_EXT);

    // Frames 1 to 3 fill the three slots; the next waits for a retirement.
    EXPECT_EQ(table.execute_jobs(head, device.Commands()), kOk);
    for (std::uint64_t frame = 2; frame <= 3; ++frame) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(&table, frame), VK_SUCCESS);
        EXPECT_EQ(table.stage_cbuf(head, data.data(), 100, &allocation), kOk);
        // Slots lie one after another in a single staging buffer, so frame 2 starts at 0x80000 and
        // frame 3 at 0x100000. The offsets count from the start of the buffer, not of the slot.
        EXPECT_EQ(allocation.offset, (frame - 1) * 0x80000);
        EXPECT_EQ(table.execute_jobs(head, device.Commands()), kOk);
        // Executing closes the frame, so doing it again without a new BeginFrame is refused.
        EXPECT_EQ(table.execute_jobs(head, device.Commands()), kInvalidArgument);
    }
    // A positive VkResult is a status and not an error: the frame can be begun later, once a slot
    // is free, as the retirement of frame 1 shows.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&table, 4), static_cast<VkResult>(1));
    EXPECT_EQ(ffxFsr4VkRetireFrame(&table, 1), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 4), VK_SUCCESS);
    EXPECT_EQ(table.stage_cbuf(head, data.data(), 100, &allocation), kOk);
    // Frame 4 takes over the slot of the retired frame 1, and its allocations start again at the
    // slot's beginning.
    EXPECT_EQ(allocation.offset, 0u);
}

TEST_F(Fsr4Backend, TablesHaveTheirLimits) {
    Fsr4Test::Backend backend{device};
    ASSERT_EQ(backend.Result(), VK_SUCCESS);
    InterfaceTable& table = backend.Table();
    ModelContextHead* head = backend.Head();

    for (std::uint32_t resource = 0; resource < kMaxResources; ++resource) {
        // Indices are handed out in sequence from zero. Other tests and the ModelResource values
        // depend on this.
        ASSERT_EQ(CreateBuffer(head, 1), resource);
    }
    const ResourceDescription buffer{.type = 0, .format = 0, .width = 1, .height = 0,
                                     .reserved = {}, .data = nullptr, .data_size = 0};
    std::uint32_t index = 0;
    EXPECT_EQ(table.create_res(head, &buffer, 0, &index), kTableFull);
    // The index was zero before the call, a valid resource, so this shows that a failed creation
    // overwrites it with kNoResource.
    EXPECT_EQ(index, kNoResource);

    // No frame is executed here, so the queue does not drain and the job after kMaxJobs finds it
    // full.
    for (std::uint32_t job = 0; job < kMaxJobs; ++job) {
        const Job clear = Clear(0, 0.0f);
        ASSERT_EQ(table.schedule_job(head, &clear), kOk);
    }
    const Job clear = Clear(0, 0.0f);
    EXPECT_EQ(table.schedule_job(head, &clear), kTableFull);

    // The handles are made-up numbers, which works because the test records no commands with them;
    // the states are merely entered into the table.
    ExternalImageState state{
        .size = sizeof(ExternalImageState), .reserved = 0,
        .image = reinterpret_cast<VkImage>(std::uintptr_t{1}), .view = VK_NULL_HANDLE,
        .layout = VK_IMAGE_LAYOUT_GENERAL, .stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        .access = VK_ACCESS_SHADER_READ_BIT, .final_layout = VK_IMAGE_LAYOUT_GENERAL,
        .final_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        .final_access = VK_ACCESS_SHADER_READ_BIT};
    for (std::uintptr_t view = 1; view <= kMaxExternalImages; ++view) {
        state.view = reinterpret_cast<VkImageView>(view);
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_SUCCESS);
    }
    // The view still has its value from the last pass of the loop. States are keyed by view, so
    // setting one again replaces its entry and succeeds even with a full table, while the new view
    // below finds no room.
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_SUCCESS) << "same view";
    state.view = reinterpret_cast<VkImageView>(std::uintptr_t{kMaxExternalImages + 1});
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_ERROR_OUT_OF_POOL_MEMORY);

    struct Bad {
        const char* name;
        void (*change)(ExternalImageState&);
    };
    for (const Bad& row : {Bad{"size", [](ExternalImageState& s) { s.size = 40; }},
                           Bad{"no image", [](ExternalImageState& s) { s.image = nullptr; }},
                           Bad{"no stage", [](ExternalImageState& s) { s.stage = 0; }},
                           Bad{"undefined at the end",
                               [](ExternalImageState& s) {
                                   s.final_layout = VK_IMAGE_LAYOUT_UNDEFINED;
                               }},
                           Bad{"preinitialized at the end", [](ExternalImageState& s) {
                                   s.final_layout = VK_IMAGE_LAYOUT_PREINITIALIZED;
                               }}}) {
        ExternalImageState bad = state;
        // View 1 is already in the full table, so a valid state for it would be accepted. A
        // refusal therefore comes from the changed field and not from lack of space.
        bad.view = reinterpret_cast<VkImageView>(std::uintptr_t{1});
        row.change(bad);
        EXPECT_EQ(ffxFsr4VkSetExternalImageState(&table, &bad), VK_ERROR_VALIDATION_FAILED_EXT)
            << row.name;
    }
}

TEST_F(Fsr4Backend, PipelinesAndJobsAreChecked) {
    Fsr4Test::Backend backend{device};
    ASSERT_EQ(backend.Result(), VK_SUCCESS);
    InterfaceTable& table = backend.Table();
    ModelContextHead* head = backend.Head();
    // Starts at a value other than the expected zero, so that the check below proves the call
    // wrote it.
    std::uint32_t id = 7;
    EXPECT_EQ(table.create_backend_ctx(head, 21, nullptr, &id), kInvalidArgument);
    ASSERT_EQ(table.create_backend_ctx(head, kEffectId, nullptr, &id), kOk);
    EXPECT_EQ(id, 0u);

    struct Name {
        const wchar_t* name;
        std::uint32_t pass_field;
        std::int32_t result;
        std::uint32_t pipeline;
    };
    // A known name decides the pass whatever the pass field says: L"FSR4_PRE" with field 9 still
    // gives pipeline 1. An unknown name falls back to the field, so 3 gives pipeline 4, while 16
    // lies past the last pass and gives none.
    for (const Name& row : {Name{L"FSR4_POST", 0, kOk, 14}, Name{L"model pass 7", 0, kOk, 8},
                            Name{L"FSR4_PRE", 9, kOk, 1}, Name{L"RCAS", 0, kOk, 15},
                            Name{L"SPD auto exposure", 0, kOk, 16},
                            Name{L"other", 3, kOk, 4},
                            Name{L"other", 16, kInvalidArgument, 0}}) {
        const PipelineDescription description{0, row.pass_field, 0, row.name};
        PipelineState state{};
        state.pipeline = 99;
        // On failure the state must be reset to pipeline 0, which the 99 put there beforehand
        // makes visible. The name is printed as an address because a narrow stream cannot print
        // wide text.
        EXPECT_EQ(table.create_pipeline(head, nullptr, &description, nullptr, &state), row.result)
            << static_cast<const void*>(row.name);
        EXPECT_EQ(state.pipeline, row.pipeline);
    }

    const std::uint32_t source = CreateBuffer(head, 4);      // 16 bytes
    const std::uint32_t destination = CreateBuffer(head, 8); // 32 bytes
    const std::uint32_t image = CreateImage(head, kR32fCode, 4, 4);
    struct Bad {
        const char* name;
        Job job;
        std::int32_t result;
    };
    Job copy{};
    copy.kind = JobKind::Copy;
    copy.copy_source = source;
    copy.copy_destination = destination;
    // Offset 4 plus 12 bytes ends exactly at the source's 16 bytes, the largest copy that fits.
    // The 13 bytes of past_end would reach byte 17, although the destination still has room.
    copy.copy_source_offset = 4;
    copy.copy_size = 12;
    Job past_end = copy;
    past_end.copy_size = 13;
    Job image_copy = copy;
    image_copy.copy_destination = image;
    Job unknown{};
    unknown.kind = static_cast<JobKind>(3);
    // Compute adds one to its pass, so 16 becomes pipeline 17, one past the last, and -1 becomes
    // pipeline 0. These faults are caught on scheduling; missing bindings are found later, on
    // execution, as ExecutionStopsAtABadJob shows.
    const Bad rows[] = {
        {"pipeline 17", Compute(16), kInvalidArgument},
        {"no pipeline", Compute(static_cast<std::uint32_t>(-1)), kInvalidArgument},
        {"z 0", Compute(1, 1, 1, 0), kInvalidArgument},
        {"copy in range", copy, kOk},
        {"copy one byte past", past_end, kInvalidArgument},
        {"copy into an image", image_copy, kInvalidArgument},
        {"clear past the table", Clear(image + 1, 0.0f), kInvalidArgument},
        {"unknown kind", unknown, kUnknownKind},
    };
    for (const Bad& row : rows) {
        EXPECT_EQ(table.schedule_job(head, &row.job), row.result) << row.name;
    }

    // A destroyed resource keeps its index, empty.
    EXPECT_EQ(table.destroy_res(head, source), kOk);
    // The slot stays in the table after the first call, so the second finds an empty entry and is
    // refused. Lookups give a zero handle, and jobs that name the index are refused too.
    EXPECT_EQ(table.destroy_res(head, source), kInvalidArgument);
    EXPECT_EQ(table.get_res(head, source).handle, 0u);
    EXPECT_EQ(ffxFsr4VkGetWidth(head, image), 4u);
    const Job cleared = Clear(source, 0.0f);
    EXPECT_EQ(table.schedule_job(head, &cleared), kInvalidArgument);
}

// A pass without bindings is accepted at creation but builds no pipeline, and
// the passes built before it are taken down again.
TEST_F(Fsr4Backend, StatisticsSwitchBuildsEveryPipelineAndPrintsWhatTheDeviceTells) {
    Fsr4Test::Backend backend{device};
    ASSERT_EQ(backend.Result(), VK_SUCCESS);
    std::uint32_t id = 7;
    // The switch has to be set before the backend context is created, as that call builds the
    // pipelines and prints. Capture and variable are both undone before the first ASSERT, so an
    // early return cannot leave them behind.
    setenv("QUARN_FSR4_STATS", "1", 1);
    testing::internal::CaptureStdout();
    const std::int32_t result =
        backend.Table().create_backend_ctx(backend.Head(), kEffectId, nullptr, &id);
    const std::string printed = ::Test::CapturedStdout();
    unsetenv("QUARN_FSR4_STATS");
    ASSERT_EQ(result, kOk);
    for (const PipelineRecord& record : Context(backend).pipelines) {
        EXPECT_NE(record.pipeline, VK_NULL_HANDLE);
    }
    // A pass line each where the device answers statistics; lavapipe, made
    // without the executable-properties extension, answers none.
    std::string expected;
    // A null entry point means that the device cannot answer, and then `expected` stays empty and
    // nothing may be printed. Otherwise the lines are checked one by one and `expected` takes over
    // the text.
    if (Api().vkGetDeviceProcAddr(device.Handle(), "vkGetPipelineExecutableStatisticsKHR") !=
        nullptr) {
        std::istringstream lines{printed};
        std::string line;
        for (std::uint32_t pass = 0; std::getline(lines, line); ++pass) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test. Line n must belong to pass n, which fixes the order of the output.
            EXPECT_EQ(line.rfind("FSR 4 pass " + std::to_string(pass) + ": ", 0), 0u) << line;
        }
        expected = printed;
    }
    EXPECT_EQ(printed, expected);
}

TEST_F(Fsr4Backend, PipelineBuildFailureLeavesNoPipeline) {
    Fsr4Test::Assets assets = Fsr4Test::TestAssets();
    // Pass 5 is in the middle, so passes before it have been built when it fails. The checks below
    // cover the whole array and thereby show that those were destroyed as well.
    assets.passes[5] = Fsr4TestShaders::kLayoutNoBindingsComp;
    Fsr4Test::Backend backend{device, assets};
    ASSERT_EQ(backend.Result(), VK_SUCCESS);
    std::uint32_t id = 0;
    // The failure shows up here and not at creation, because the pipelines are built when the
    // backend context is made.
    EXPECT_EQ(backend.Table().create_backend_ctx(backend.Head(), kEffectId, nullptr, &id),
              kVulkanFailed);
    for (const PipelineRecord& record : Context(backend).pipelines) {
        EXPECT_EQ(record.pipeline, VK_NULL_HANDLE);
        EXPECT_EQ(record.set_layout, VK_NULL_HANDLE);
    }
    const PipelineDescription pre{0, kPrePass, 0, nullptr};
    PipelineState state{};
    // Asking for a pass that was fine by itself still fails, since the clean-up left it without a
    // pipeline.
    EXPECT_EQ(backend.Table().create_pipeline(backend.Head(), nullptr, &pre, nullptr, &state),
              kVulkanFailed);
}

// A job that leaves a declared binding unfilled stops the execution; what was
// recorded before it stays in the command buffer.
TEST_F(Fsr4Backend, ExecutionStopsAtABadJob) {
    Fsr4Test::Backend backend{device};
    ASSERT_EQ(backend.Result(), VK_SUCCESS);
    InterfaceTable& table = backend.Table();
    ModelContextHead* head = backend.Head();
    std::uint32_t id = 0;
    ASSERT_EQ(table.create_backend_ctx(head, kEffectId, nullptr, &id), kOk);
    const std::uint32_t cleared = CreateImage(head, kR32fCode, 4, 4);
    const std::uint32_t picture = CreateImage(head, kRgba16fCode, 8, 8);
    const std::uint32_t scratch = CreateBuffer(head, 4096);

    Image registered{device, VK_FORMAT_R16G16B16A16_SFLOAT, 8, 8};
    // 4 by 4 texels of one 4-byte float each.
    VulkanTest::HostBuffer readback{device.Instance(), 4 * 4 * 4};

    struct Case {
        const char* name;
        std::int32_t result;
        void (*fill)(Job&, std::uint32_t picture, std::uint32_t registered, std::uint32_t scratch);
    };
    // Each job is well formed enough to be scheduled but cannot be carried out. The counts run up
    // to the highest slot used: in the first case sampled_count 5 covers slots 0 to 4, of which
    // only 3 and 4 are filled.
    const Case cases[] = {
        {"pre pass without its exposure", kInvalidArgument,
         [](Job& job, std::uint32_t picture, std::uint32_t, std::uint32_t scratch) {
             job = Compute(kPrePass);
             job.sampled[3] = picture;
             job.sampled[4] = picture;
             job.sampled_count = 5;
             job.storage[3] = picture;
             job.storage_count = 4;
             job.storage_buffer = scratch;
             job.storage_buffer_tag = kStorageBufferTag;
             job.storage_buffer_count = 1;
         }},
        {"registered image without sampled reads", kInvalidArgument,
         [](Job& job, std::uint32_t picture, std::uint32_t registered, std::uint32_t) {
             job = Compute(kRcasPass);
             job.sampled[18] = registered;
             job.sampled_count = 19;
             job.storage[11] = picture;
             job.storage_count = 12;
         }},
        {"storage buffer without its tag", kInvalidArgument,
         [](Job& job, std::uint32_t picture, std::uint32_t, std::uint32_t scratch) {
             job = Compute(kPostPass);
             job.sampled[9] = picture;
             job.sampled_count = 10;
             job.storage_buffer = scratch;
             job.storage_buffer_count = 1;
         }},
        {"constants past the staging buffer", kBadSize,
         [](Job& job, std::uint32_t picture, std::uint32_t, std::uint32_t) {
             job = Compute(kRcasPass);
             job.sampled[18] = picture;
             job.sampled_count = 19;
             job.storage[11] = picture;
             job.storage_count = 12;
             // Starts 0x100 bytes before the end of the staging buffer and is 0x200 long, so it
             // reaches 0x100 bytes past the end.
             job.constants[0] = ConstantAllocation{.offset = kStagingSize - 0x100, .zero = 0,
                                                   .size = 0x200, .reserved = {}};
             job.constant_count = 1;
         }},
        {"model pass with one output", kInvalidArgument,
         [](Job& job, std::uint32_t, std::uint32_t, std::uint32_t scratch) {
             job = Compute(3);
             job.inputs[0] = job.inputs[1] = scratch;
             job.input_count = 2;
             job.outputs[0] = scratch;
             job.output_count = 1;
         }},
    };
    std::uint64_t frame = 0;
    float value = 0.0f;
    for (const Case& row : cases) {
        ++frame;
        // A different value per frame, 0.25 to 1.25 in exact steps, so that a texel left over from
        // an earlier case cannot pass for this one's clear.
        value += 0.25f;
        device.Begin();
        if (frame == 1) {
            registered.Prepare(device.Commands(), kColour);
        }
        ASSERT_EQ(ffxFsr4VkBeginFrame(&table, frame), VK_SUCCESS) << row.name;
        const ExternalImageState state = registered.State(VK_ACCESS_SHADER_READ_BIT);
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_SUCCESS);
        // Registered for storage use and not for sampling, which is what the second case trips
        // over when it puts the image into a sampled slot.
        const Registration registration = registered.Registration(kRgba16fCode, kStateStorage);
        std::uint32_t registered_index = kNoResource;
        ASSERT_EQ(table.register_res(head, &registration, 0, &registered_index), kOk);
        // The clear is queued ahead of the bad job, so finding its value in the image afterwards
        // shows that the commands recorded before the stop were kept and are valid to submit.
        const Job clear = Clear(cleared, value);
        ASSERT_EQ(table.schedule_job(head, &clear), kOk);
        Job job{};
        row.fill(job, picture, registered_index, scratch);
        ASSERT_EQ(table.schedule_job(head, &job), kOk) << row.name;
        EXPECT_EQ(table.execute_jobs(head, device.Commands()), row.result) << row.name;
        // Runs after a failed execution too, so that the registration made for this frame does not
        // carry over into the next one.
        ASSERT_EQ(table.unregister_res(head, device.Commands(), 0), kOk);
        Fsr4Test::CopyImageOut(device.Commands(), ffxFsr4VkGetImage(head, cleared), 4, 4,
                               readback.Handle());
        device.SubmitAndWait();
        // Without the retirement the three slots would be used up, and BeginFrame would not
        // succeed in the fourth case.
        ASSERT_EQ(ffxFsr4VkRetireFrame(&table, frame), VK_SUCCESS);
        const std::span<const float> texels = readback.As<const float>();
        EXPECT_EQ(texels[0], value) << row.name;
        EXPECT_EQ(texels[15], value) << row.name;
    }
}

// The scene the upscaler hands over: render-size colour, depth and motion,
// and the output.
struct Scene {
    explicit Scene(const Fsr4Test::Device& device)
        : colour{device, VK_FORMAT_R16G16B16A16_SFLOAT, kRenderSize, kRenderSize},
          depth{device, VK_FORMAT_R32_SFLOAT, kRenderSize, kRenderSize},
          motion{device, VK_FORMAT_R16G16_SFLOAT, kRenderSize, kRenderSize},
          output{device, VK_FORMAT_R16G16B16A16_SFLOAT, kOutputSize, kOutputSize} {}

    // The output starts at zero, so a colour found in it later was written by a pass. Zero depth
    // and motion keep the colour the passes hand through easy to predict.
    void Prepare(VkCommandBuffer command_buffer) const {
        constexpr float kZero[4] = {};
        colour.Prepare(command_buffer, kColour);
        depth.Prepare(command_buffer, kZero);
        motion.Prepare(command_buffer, kZero);
        output.Prepare(command_buffer, kZero);
    }

    Image colour;
    Image depth;
    Image motion;
    Image output;
};

struct FrameSettings {
    bool sharpen = false;
    bool auto_exposure = false;
    float pre_exposure = 1.0f;
    std::uint32_t render_width = kRenderSize;
};

// A backend and a model context over it, as the upscaler makes them.
class ModelStack {
public:
    // If the backend cannot be made, the constructor returns with `result` still kModelFailed and
    // `model` null, so tests assert on `result` first. The readback buffer holds 8 bytes per
    // pixel, four halves.
    explicit ModelStack(Fsr4Test::Device& device_, bool record_jobs = false)
        : device{device_}, backend{device_},
          readback{device_.Instance(), kOutputSize * kOutputSize * 8} {
        if (backend.Result() != VK_SUCCESS) {
            return;
        }
        // Works on a copy of the table, so the recording function is seen by the model context
        // alone; calls made through backend.Table() are not recorded.
        InterfaceTable table = backend.Table();
        if (record_jobs) {
            table.schedule_job = RecordingScheduleJob;
        }
        // The interface is handed over through a global setting, so it is set just around the
        // creation and cleared again to keep it from being picked up by a later context.
        ffxFsr4V07SetBackendInterface(&table);
        const ContextDescription description{{kCreateRecordType, nullptr}, 0x21, kOutputSize,
                                             kOutputSize, kOutputSize, kOutputSize};
        result = ffxFsr4V07CreateContext(&model, &description.header);
        ffxFsr4V07SetBackendInterface(nullptr);
    }
    // The body runs before the members are destroyed, so the model context releases its resources
    // while the backend it uses still exists.
    ~ModelStack() {
        if (model != nullptr) {
            EXPECT_EQ(ffxFsr4V07DestroyContext(&model), kModelOk);
        }
    }

    // Begin, external states, dispatch, the output read back, retire.
    std::uint32_t Frame(const Scene& scene, const FrameSettings& settings, bool prepare) {
        // Frame numbers start at 1 and go up even when the dispatch is refused, because the
        // backend frame has been begun by then. A test that drives a frame by hand has to advance
        // this counter as well.
        ++frame;
        device.Begin();
        // Needed the first time a scene is used. Later frames must skip it, or the layouts and
        // contents that the earlier frame left would be set up again.
        if (prepare) {
            scene.Prepare(device.Commands());
        }
        InterfaceTable& table = backend.Table();
        EXPECT_EQ(ffxFsr4VkBeginFrame(&table, frame), VK_SUCCESS);
        for (const Image* image : {&scene.colour, &scene.depth, &scene.motion}) {
            const ExternalImageState state = image->State(VK_ACCESS_SHADER_READ_BIT);
            EXPECT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_SUCCESS);
        }
        // The output is written by the last pass and read back afterwards, so its state names both
        // kinds of access, unlike the three inputs.
        const ExternalImageState output_state =
            scene.output.State(VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        EXPECT_EQ(ffxFsr4VkSetExternalImageState(&table, &output_state), VK_SUCCESS);

        DispatchDescription description{};
        description.header.type = kDispatchRecordType;
        description.command_buffer = device.Commands();
        description.colour = scene.colour.Registration(kRgba16fCode, kStateSampled);
        description.depth = scene.depth.Registration(kR32fCode, kStateSampled);
        description.motion = scene.motion.Registration(kRg16fCode, kStateSampled);
        description.output =
            scene.output.Registration(kRgba16fCode, kStateStorage | kStateSampled);
        description.jitter[0] = 0.25f;
        description.jitter[1] = -0.5f;
        description.motion_scale[0] = 16.0f;
        description.motion_scale[1] = -8.0f;
        description.render_size[0] = settings.render_width;
        description.render_size[1] = kRenderSize;
        description.sharpen = settings.sharpen;
        description.auto_exposure = settings.auto_exposure;
        description.sharpness = 0.0f;
        description.pre_exposure = settings.pre_exposure;
        // History is dropped on the stack's first frame alone; later frames build on what the
        // previous one left.
        description.reset = frame == 1;
        // The result is returned, not checked, because some tests expect a failure. The steps
        // below run either way, so that the command buffer is submitted and the frame's slot is
        // freed.
        const std::uint32_t dispatched = ffxFsr4V07Dispatch(&model, &description.header);
        scene.output.CopyOut(device.Commands(), readback.Handle());
        device.SubmitAndWait();
        EXPECT_EQ(ffxFsr4VkRetireFrame(&table, frame), VK_SUCCESS);
        return dispatched;
    }

    // Meant to be called after Frame, which has waited for the GPU, so the words are those of the
    // last dispatch. If mapping fails, the failure is noted and zeros are returned in place of
    // reading through a null pointer.
    std::vector<std::uint32_t> Scratch(std::uint32_t words) {
        ModelContextHead* head = backend.Head();
        void* mapped = nullptr;
        EXPECT_EQ(head->table.map_res(head, kScratch, &mapped), kOk);
        if (mapped == nullptr) {
            return std::vector<std::uint32_t>(words);
        }
        const auto* begin = static_cast<const std::uint32_t*>(mapped);
        std::vector<std::uint32_t> copy(begin, begin + words);
        EXPECT_EQ(head->table.unmap_res(head, kScratch), kOk);
        return copy;
    }

    // The output's halves at one pixel.
    std::array<std::uint16_t, 4> Output(std::uint32_t pixel) const {
        std::array<std::uint16_t, 4> halves{};
        std::memcpy(halves.data(), readback.Mapped() + pixel * 8, 8);
        return halves;
    }

    BackendContext& Backend() {
        return *static_cast<BackendContext*>(backend.Table().context);
    }

    Fsr4Test::Device& device;
    Fsr4Test::Backend backend;
    VulkanTest::HostBuffer readback;
    ModelContext* model = nullptr;
    std::uint32_t result = kModelFailed;
    std::uint64_t frame = 0;
};

// Float and Word copy the bits and do not convert: Word(1.0f) is 0x3F800000 and not 1. The scratch
// buffer holds integers and floats side by side, so comparisons are made on the raw words.
float Float(std::uint32_t word) {
    float value;
    std::memcpy(&value, &word, sizeof(value));
    return value;
}

std::uint32_t Word(float value) {
    std::uint32_t word;
    std::memcpy(&word, &value, sizeof(word));
    return word;
}

TEST_F(Fsr4Backend, ModelDispatchRunsThePassesThroughTheWholeStack) {
    ModelStack stack{device};
    ASSERT_EQ(stack.result, kModelOk);
    const Scene scene{device};
    constexpr std::uint32_t kLastPixel = kOutputSize * kOutputSize - 1;

    ASSERT_EQ(stack.Frame(scene, {.sharpen = true, .pre_exposure = 1.5f}, true), kModelOk);
    // Sharpened: the sharpening pass wrote its constant block's half pair.
    for (const std::uint32_t pixel : {0u, kLastPixel}) {
        const auto halves = stack.Output(pixel);
        EXPECT_EQ(halves[0], kColourHalves[0]) << pixel;
        EXPECT_EQ(halves[1], kColourHalves[1]) << pixel;
        std::uint32_t rcas_word;
        std::memcpy(&rcas_word, &halves[2], 4);
        // The word joins the blue and alpha halves, each 0x3400 here. A plain copy of the colour
        // would have 0x3000 in blue, so this tells the sharpening pass from the post pass.
        EXPECT_EQ(rcas_word, 0x34003400u) << pixel;
    }
    // Reads just far enough for the last group count: three words for each of passes 0 to 12,
    // which ends at 2048 + 38.
    std::vector<std::uint32_t> scratch = stack.Scratch(kGroupWords + 3 * 13);
    // Follows from the settings in Frame at 32 to 64 scaling: 1/64 per output pixel, the ratios
    // 64/32 = 2 and 32/64 = 0.5, the jitter as given, and the motion scale over the render size,
    // 16/32 = 0.5 and -8/32 = -0.25. Words 21 and 22 are this frame's pre-exposure and the
    // previous one's.
    const std::uint32_t main_words[26] = {
        Word(1.0f / 64), Word(1.0f / 64), Word(2.0f), Word(2.0f), Word(0.5f), Word(0.5f),
        Word(0.25f), Word(-0.5f), Word(0.5f), Word(-0.25f), Word(64.0f), Word(64.0f),
        Word(64.0f), Word(64.0f), 0, 0, 64, 64, 1, 32, 32, Word(1.5f), Word(1.0f), 1,
        Word(0.0f), 0};
    for (std::uint32_t word = 0; word < 26; ++word) {
        EXPECT_EQ(scratch[word], main_words[word]) << "main block word " << word;
    }
    for (std::uint32_t word = 0; word < 256; ++word) {
        ASSERT_EQ(scratch[32 + word], Fsr4Test::WeightsWord(word)) << "weights word " << word;
    }
    Dot4Schedule schedule{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(kOutputSize, kOutputSize, &schedule));
    // Each pass adds its own initializer word to the word of the pass before, so the values go 65,
    // 67, 70 and on to 142. A skipped pass, a wrong order or a missing barrier between two passes
    // would break the sum from there on.
    std::uint32_t chain = 64;
    for (std::uint32_t pass = 1; pass <= 12; ++pass) {
        chain += Fsr4Test::InitializerWord(pass);
        EXPECT_EQ(scratch[kChainWord + pass], chain) << "pass " << pass;
        // The test passes write down the group counts they were run with, and these must agree
        // with the schedule computed for the same output size.
        for (std::uint32_t axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(scratch[kGroupWords + 3 * pass + axis], schedule.groups[pass][axis])
                << "pass " << pass << " axis " << axis;
        }
    }
    EXPECT_EQ(scratch[kSharpenWord], 1u);
    // The first frame resets the history, so the counter in the pair image reads zero.
    EXPECT_EQ(scratch[kHistoryWord], 0u);

    // Unsharpened: the post pass writes the output, the model chain's last word
    // as alpha (64 + 1 + ... + 12 = 142, half 0x5870).
    for (std::uint32_t frame = 2; frame <= 4; ++frame) {
        ASSERT_EQ(stack.Frame(scene, {}, false), kModelOk);
        const auto halves = stack.Output(kLastPixel);
        EXPECT_EQ(halves[0], kColourHalves[0]);
        EXPECT_EQ(halves[2], kColourHalves[2]);
        // 142 is 1.109375 * 2^7: the exponent field is 7 + 15 = 22, giving 0x5800, and the
        // fraction 0.109375 * 1024 = 112 adds 0x70.
        EXPECT_EQ(halves[3], 0x5870);
        scratch = stack.Scratch(kSharpenWord + 1);
        // The pre pass reads the pair image that the last frame's post pass
        // wrote, which counts the frames.
        EXPECT_EQ(scratch[kHistoryWord], frame - 1) << "frame " << frame;
        EXPECT_EQ(scratch[kSharpenWord], 0u);
        // Frame 2 still sees the 1.5 given to frame 1; from frame 3 on the previous value is the
        // default 1.0.
        EXPECT_EQ(Float(scratch[22]), frame == 2 ? 1.5f : 1.0f) << "previous pre-exposure";
    }
}

TEST_F(Fsr4Backend, AutoExposureOffAfterOnClearsTheExposureOnce) {
    // The list is global and may hold jobs from an earlier test. It must be emptied before the
    // stack is made, because the clears at creation are counted too.
    scheduled_jobs.clear();
    ModelStack stack{device, true};
    ASSERT_EQ(stack.result, kModelOk);
    const Scene scene{device};
    // Counts clears that set the exposure image to 1.0. The list is a global, so the lambda needs
    // no capture and sees its contents at the time of each call.
    const auto exposure_clears = [] {
        return std::count_if(scheduled_jobs.begin(), scheduled_jobs.end(), [](const Job& job) {
            return job.kind == JobKind::Clear && job.clear_target == kExposure &&
                   job.clear_colour[0] == 1.0f;
        });
    };
    const auto spd_dispatches = [] {
        return std::count_if(scheduled_jobs.begin(), scheduled_jobs.end(), [](const Job& job) {
            return job.kind == JobKind::Compute && job.pipeline == kSpdPass + 1;
        });
    };
    EXPECT_EQ(exposure_clears(), 1) << "the clears made with the context";
    scheduled_jobs.clear();

    ASSERT_EQ(stack.Frame(scene, {.auto_exposure = true, .pre_exposure = 2.0f}, true), kModelOk);
    EXPECT_EQ(spd_dispatches(), 1);
    EXPECT_EQ(exposure_clears(), 0);
    // With auto exposure on, the exposure read by the pre pass comes from the SPD pass and is 2.0
    // here. The checks below give the same pre-exposure with auto exposure off and find 1.0, so
    // the value is not the pre-exposure itself.
    EXPECT_EQ(Float(stack.Scratch(kExposureWord + 1)[kExposureWord]), 2.0f);

    // The first frame after the switch has to clear the stale 2.0 once; the second expects no
    // clear and must still read 1.0, so the cleared value lasts.
    for (const std::int64_t clears : {1, 0}) {
        scheduled_jobs.clear();
        ASSERT_EQ(stack.Frame(scene, {.pre_exposure = 2.0f}, false), kModelOk);
        EXPECT_EQ(spd_dispatches(), 0);
        EXPECT_EQ(exposure_clears(), clears);
        EXPECT_EQ(Float(stack.Scratch(kExposureWord + 1)[kExposureWord]), 1.0f);
    }
}

// The external states describe one frame's images: unregistration forgets
// them, so that fresh views each frame keep registering (they used to pile up
// until the ninth view failed, and a destroyed view's reused handle found the
// old image).
TEST_F(Fsr4Backend, ExternalStatesLastOneFrame) {
    ModelStack stack{device};
    ASSERT_EQ(stack.result, kModelOk);
    // All kept alive, so that no view handle comes back.
    std::vector<std::unique_ptr<Scene>> scenes;
    for (std::uint32_t frame = 1; frame <= 3; ++frame) {
        // Every scene brings four new views, twelve over the three frames. Each scene is new, so
        // it also has to be prepared, unlike in tests that reuse one.
        const Scene& scene = *scenes.emplace_back(std::make_unique<Scene>(device));
        ASSERT_EQ(stack.Frame(scene, {}, true), kModelOk) << "frame " << frame;
        // The count returns to zero with the dispatch's own clean-up, so the next frame starts
        // with an empty table of states.
        EXPECT_EQ(stack.Backend().external_count, 0u);
        EXPECT_EQ(stack.Output(0)[3], 0x5870) << "frame " << frame;
    }
}

TEST_F(Fsr4Backend, FailedDispatchesUndoTheirRegistrations) {
    ModelStack stack{device};
    ASSERT_EQ(stack.result, kModelOk);
    const Scene scene{device};
    ASSERT_EQ(stack.Frame(scene, {}, true), kModelOk);
    // Taken before the failures as the reference for the last check. The counter moves on only
    // when a post pass has run.
    const std::uint32_t history = stack.Scratch(kHistoryWord + 1)[kHistoryWord];

    // Larger than the maximum render size: refused before the backend is used.
    EXPECT_EQ(stack.Frame(scene, {.render_width = kOutputSize + 1}, false), kModelBadArgument);
    // Only the model's own resources remain, so the refused frame left no registered image behind.
    EXPECT_EQ(stack.Backend().resource_count, kModelResources);

    // An output whose view has no state: colour, depth and motion are
    // registered, then dropped again.
    const Image stray{device, VK_FORMAT_R16G16B16A16_SFLOAT, kOutputSize, kOutputSize};
    // This frame is driven by hand because Frame would give the output a state. The shared counter
    // is advanced so that the backend sees frame numbers in order and the later call to Frame
    // continues from here.
    ++stack.frame;
    device.Begin();
    InterfaceTable& table = stack.backend.Table();
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, stack.frame), VK_SUCCESS);
    for (const Image* image : {&scene.colour, &scene.depth, &scene.motion}) {
        const ExternalImageState state = image->State(VK_ACCESS_SHADER_READ_BIT);
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_SUCCESS);
    }
    DispatchDescription description{};
    description.header.type = kDispatchRecordType;
    description.command_buffer = device.Commands();
    description.colour = scene.colour.Registration(kRgba16fCode, kStateSampled);
    description.depth = scene.depth.Registration(kR32fCode, kStateSampled);
    description.motion = scene.motion.Registration(kRg16fCode, kStateSampled);
    description.output = stray.Registration(kRgba16fCode, kStateStorage);
    description.render_size[0] = description.render_size[1] = kRenderSize;
    // The failure comes at the fourth registration, after three have succeeded. Both counts below
    // must be back at their resting values, or repeated failures would fill the tables.
    EXPECT_EQ(ffxFsr4V07Dispatch(&stack.model, &description.header), kModelFailed);
    EXPECT_EQ(stack.Backend().external_count, 0u);
    EXPECT_EQ(stack.Backend().resource_count, kModelResources);
    // A dispatch with the wrong record type is rejected as a bad argument, which is a different
    // answer from the failure inside the backend above.
    description.header.type = kCreateRecordType;
    EXPECT_EQ(ffxFsr4V07Dispatch(&stack.model, &description.header), kModelBadArgument);
    // The failed frame was begun, so it still has to be submitted and retired for its slot to
    // become free.
    device.SubmitAndWait();
    ASSERT_EQ(ffxFsr4VkRetireFrame(&table, stack.frame), VK_SUCCESS);

    // The history pair did not move for the failed frames.
    ASSERT_EQ(stack.Frame(scene, {}, false), kModelOk);
    // Two frames failed in between, yet the counter is just one higher. Had either swapped the
    // history pair, the pre pass would now read the wrong image.
    EXPECT_EQ(stack.Scratch(kHistoryWord + 1)[kHistoryWord], history + 1);
}

TEST_F(Fsr4Backend, ProfilingTimesEachDispatch) {
    // The switch is read while the stack is built, so it can be unset right after the constructor,
    // before an assertion could end the test early.
    setenv("QUARN_FSR4_PROFILE", "1", 1);
    ModelStack stack{device};
    unsetenv("QUARN_FSR4_PROFILE");
    ASSERT_EQ(stack.result, kModelOk);
    BackendContext& context = stack.Backend();
    ASSERT_NE(context.profile.pool, VK_NULL_HANDLE);
    const Scene scene{device};

    // Frame 1 without retiring: pre, twelve model passes, post.
    stack.frame = 1;
    device.Begin();
    scene.Prepare(device.Commands());
    InterfaceTable& table = stack.backend.Table();
    ASSERT_EQ(ffxFsr4VkBeginFrame(&table, 1), VK_SUCCESS);
    // Read while the frame is open, because the slot is chosen by BeginFrame and indexes the
    // profile arrays and queries below.
    const std::uint32_t slot = context.current_slot;
    for (const Image* image : {&scene.colour, &scene.depth, &scene.motion, &scene.output}) {
        const ExternalImageState state =
            image->State(VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(&table, &state), VK_SUCCESS);
    }
    DispatchDescription description{};
    description.header.type = kDispatchRecordType;
    description.command_buffer = device.Commands();
    description.colour = scene.colour.Registration(kRgba16fCode, kStateSampled);
    description.depth = scene.depth.Registration(kR32fCode, kStateSampled);
    description.motion = scene.motion.Registration(kRg16fCode, kStateSampled);
    description.output = scene.output.Registration(kRgba16fCode, kStateStorage);
    description.render_size[0] = description.render_size[1] = kRenderSize;
    ASSERT_EQ(ffxFsr4V07Dispatch(&stack.model, &description.header), kModelOk);
    device.SubmitAndWait();
    // One pre pass, twelve model passes and one post pass make 14. Neither sharpening nor auto
    // exposure is asked for, so those passes leave no entry.
    EXPECT_EQ(context.profile.written[slot], 14u);
    for (std::uint32_t index = 0; index < 14; ++index) {
        EXPECT_EQ(context.profile.passes[slot][index], index == 13 ? kPostPass : index);
    }
    // Fourteen passes need 15 timestamps, one before the first and one after each. With the
    // availability flag a result is a pair: the time, then a word that is nonzero once the query
    // was written.
    std::uint64_t results[15][2]{};
    // The slot's queries start at slot * kQueriesPerSlot. No wait flag is needed because
    // SubmitAndWait has already let the GPU finish.
    ASSERT_EQ(Api().vkGetQueryPoolResults(device.Handle(), context.profile.pool,
                                    slot * kQueriesPerSlot, 15, sizeof(results), results,
                                    sizeof(results[0]),
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT),
              VK_SUCCESS);
    for (std::uint32_t query = 0; query < 15; ++query) {
        EXPECT_NE(results[query][1], 0u) << "timestamp " << query;
    }
    ASSERT_EQ(ffxFsr4VkRetireFrame(&table, 1), VK_SUCCESS);
    // Retiring is what turns the slot's timestamps into samples, so the totals change here and not
    // at the dispatch.
    EXPECT_EQ(context.profile.frames, 1u);
    EXPECT_EQ(context.profile.samples[kPostPass], 1u);

    // The block after 300 profiled frames, one line per pass that ran: the
    // count jumps to the 299th so that the next frame ends the window.
    context.profile.frames = 299;
    testing::internal::CaptureStdout();
    // Capture surrounds the whole frame because the block is printed when its retirement brings
    // the count to 300.
    ASSERT_EQ(stack.Frame(scene, {}, false), kModelOk);
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_NE(printed.find("FSR 4 profile: "), std::string::npos) << printed;
    EXPECT_NE(printed.find(" ms/frame over 300 frames\n"), std::string::npos) << printed;
    for (const char* pass : {"  pre\n", "  model 1\n", "  model 12\n", "  post\n"}) {
        EXPECT_NE(printed.find(pass), std::string::npos) << pass;
    }
    // The sharpening pass did not run in this window, so it must not get a line.
    EXPECT_EQ(printed.find("rcas"), std::string::npos);
    EXPECT_EQ(context.profile.samples[kPostPass], 0u) << "cleared after printing";
}

TEST_F(Fsr4Backend, ModelResourcesAreDescribed) {
    ModelStack stack{device};
    ASSERT_EQ(stack.result, kModelOk);
    ModelContextHead* head = stack.backend.Head();

    EXPECT_EQ(ffxFsr4VkGetWidth(head, kColourHistory), kOutputSize);
    // Rounded up to whole 16-pixel tiles: (64 + 15) / 16 = 4 at an output size of 64.
    EXPECT_EQ(ffxFsr4VkGetHeight(head, kSpdLuminance), (kOutputSize + 15) / 16);
    EXPECT_NE(ffxFsr4VkGetImage(head, kExposure), VK_NULL_HANDLE);
    EXPECT_EQ(ffxFsr4VkGetImage(head, kScratch), VK_NULL_HANDLE) << "a buffer";
    EXPECT_EQ(ffxFsr4VkGetWidth(head, kModelResources), 0u) << "past the table";
    // No dispatch has run on this stack, so the image still needs its first layout transition.
    // Marking it clears the flag, and marking it again is allowed.
    EXPECT_EQ(ffxFsr4VkNeedsInitialTransition(head, kPreOutput), 1u);
    ffxFsr4VkMarkImageInitialized(head, kPreOutput);
    EXPECT_EQ(ffxFsr4VkNeedsInitialTransition(head, kPreOutput), 0u);
    ffxFsr4VkMarkImageInitialized(head, kPreOutput);
    std::uint64_t size = 0;
    EXPECT_NE(ffxFsr4VkGetModelInitializer(head, &size), nullptr);
    EXPECT_EQ(size, kInitializerSize);
    EXPECT_NE(ffxFsr4VkGetPrePassWeights(head, &size), nullptr);
    EXPECT_EQ(size, kPreWeightsSize);

    const ResourceInfo scratch = head->table.get_res_desc(head, kScratch);
    EXPECT_EQ(scratch.type, 0u);
    // The width of a buffer is reported as its size, here what the schedule asks for at this
    // output size, and the height as 1.
    EXPECT_EQ(scratch.width, ffxFsr4GetDot4ScratchSize(kOutputSize, kOutputSize));
    EXPECT_EQ(scratch.height, 1u);
    const ResourceInfo exposure = head->table.get_res_desc(head, kExposure);
    EXPECT_EQ(exposure.type, 2u);
    EXPECT_EQ(exposure.width, 2u);
    EXPECT_EQ(exposure.height, 1u);
    EXPECT_EQ(exposure.mips, 1u);
    // An index past the table gives an empty description and a zero handle instead of an error, so
    // callers have to check for zero.
    EXPECT_EQ(head->table.get_res_desc(head, kModelResources).mips, 0u);
    EXPECT_EQ(head->table.get_res(head, kModelResources).handle, 0u);

    MemoryUsage usage{};
    ASSERT_EQ(head->table.get_effect_gpu_mem_usage(head, 0, &usage), kOk);
    // The staging and scratch buffers are only part of the total, so the sum must exceed them; the
    // exact figure depends on the device's allocation sizes.
    EXPECT_GT(usage.used, kStagingSize + scratch.width);
    DeviceCapabilities caps{};
    ASSERT_EQ(head->table.get_device_caps(head, &caps), kOk);
    EXPECT_EQ(caps.version, 100u);
    EXPECT_EQ(caps.half_float, 1);
    EXPECT_EQ(caps.int8_dot_product, 1);
    EXPECT_EQ(head->table.get_sdk_version(head), 0x800000u);

    struct Debug {
        std::uint32_t which;
        std::uint32_t result;
        std::uint32_t resource;
    };
    for (const Debug& row : {Debug{0, 1, kColourHistory}, Debug{1, 1, kPreOutput},
                             Debug{2, 0, 0}}) {
        // The 48 bytes are read as an 8-byte view handle followed by a ResourceInfo at offset 8.
        // Copying with memcpy avoids assuming any alignment for the byte array.
        std::uint8_t out[48]{};
        // Selector 2 names no resource and gives 0, and then the output is not looked at.
        EXPECT_EQ(ffxFsr4GetDebugResource(&stack.model, row.which, out), row.result) << row.which;
        if (row.result == 1) {
            std::uint64_t view = 0;
            std::memcpy(&view, out, 8);
            EXPECT_EQ(view, head->table.get_res(head, row.resource).handle);
            ResourceInfo info{};
            std::memcpy(&info, out + 8, sizeof(info));
            EXPECT_EQ(info.width, kOutputSize);
        }
    }
}

} // namespace Fsr4BackendTest
