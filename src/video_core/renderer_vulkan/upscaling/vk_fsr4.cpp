/*
 * Records FSR 4 upscales into the caller's command buffer, either through a backend built here
 * from model files or through a runner made by a registered factory. Record reads the setting,
 * picks the path, and on the first one rebuilds the backend when the preset or output size
 * changes, begins a provider frame and lets Dispatch describe the images and the work. Recorded
 * work is remembered with its scheduler tick, and those ticks decide when provider frames are
 * retired, when replaced backends are destroyed and when the runner has to wait. Failures pass
 * through Fail, which keeps the text for Problem and latches the fatal flag.
 */
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_model.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr411_runner.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

// Read only while an upscaler has no runner yet, so setting another maker later does not replace a
// runner already made. While it is null, the FSR 4.1.1 path fails with "missing runner".
std::atomic<Fsr411RunnerMaker> runner_maker{nullptr};

constexpr u32 kModelFiles = 18;
constexpr u32 kShaderFiles = Fsr4::kPassCount;
// Positions in the loading order, not asset slots: entries 16 and 17 of kAssetSlot map them to the
// slots that hold the names.
constexpr u32 kInitializerFile = 16;
constexpr u32 kPreWeightsFile = 17;
// The slot of each model file (in loading order) in the layer's asset set.
constexpr std::array<u32, kModelFiles> kAssetSlot{
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
    Fsr4::kRcasAsset, Fsr4::kSpdAsset, Fsr4::kInitializerAsset, Fsr4::kPreWeightsAsset};
// The limit is tested before a frame is recorded: with 8 ticks queued the oldest is waited for,
// leaving 7, and the new frame makes 8 again.
constexpr u32 kMaxRunnerFramesInFlight = 7;

// Format codes for the layer's Registration record; they are not VkFormat values.
constexpr u32 kRgba16fCode = 4;
constexpr u32 kRg16fCode = 18;
constexpr u32 kR32fCode = 28;
constexpr u32 kHighDynamicRangeAndAutoExposure = 33;

// The table is static because CreateBackend hands out c_str() pointers into it. Passes 1 to 12 get
// a numbered name, so pass 3 is "fsr4_model_v07_i8_pass3", while pass 0 and those from 13 on stay
// "main".
const std::array<std::string, kShaderFiles>& EntryPoints() {
    static const std::array<std::string, kShaderFiles> names = [] {
        std::array<std::string, kShaderFiles> table;
        table.fill("main");
        for (u32 pass = 1; pass <= 12; ++pass) {
            table[pass] = "fsr4_model_v07_i8_pass" + std::to_string(pass);
        }
        return table;
    }();
    return names;
}

// An unset variable and an empty one give the same result, so callers need only one test.
std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The model folder with its trailing "/".
std::string ModelFolder() {
    const std::string folder = EnvText("QUARN_FSR4_DIR");
    return (folder.empty() ? std::string{"fsr4_shaders"} : folder) + "/";
}

// On by default: only a value whose first character is 0 turns it off, so "0" does, while "no" or
// an unset variable does not.
bool UseOptFolder() {
    return !EnvText("QUARN_FSR4_OPT").starts_with('0');
}

// nullopt means the file could not be opened; an empty file gives an empty vector instead.
std::optional<std::vector<u8>> ReadWhole(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        return std::nullopt;
    }
    return std::vector<u8>{std::istreambuf_iterator<char>{file}, {}};
}

// Text beyond 159 characters is cut off by snprintf. The values go through C varargs, so pass
// plain numbers and C strings, not std::string.
std::string Format(const char* format, auto... values) {
    char text[160];
    std::snprintf(text, sizeof(text), format, values...);
    return text;
}

// Adds 7 and clears the low three bits: 1080 becomes 1087 and then 1080 again, while 1081 becomes
// 1088.
u32 RoundUp8(u32 value) {
    return (value + 7) & ~7u;
}

// The state before and after the upscale is the same: GENERAL layout, compute stage, same access.
// The caller must therefore supply the images in GENERAL and can expect them back in it.
Fsr4::ExternalImageState ImageState(const Fsr4Upscaler::Image& image, VkAccessFlags access) {
    return Fsr4::ExternalImageState{
        .size = sizeof(Fsr4::ExternalImageState),
        .reserved = 0,
        .image = image.image,
        .view = image.view,
        .layout = VK_IMAGE_LAYOUT_GENERAL,
        .stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        .access = access,
        .final_layout = VK_IMAGE_LAYOUT_GENERAL,
        .final_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        .final_access = access,
    };
}

// The handle is the raw image view, the same view that ImageState puts in the external state for
// this image.
Fsr4::Registration Texture(const Fsr4Upscaler::Image& image, u32 format, u32 state) {
    Fsr4::Registration registration{};
    registration.handle = reinterpret_cast<std::uint64_t>(static_cast<VkImageView>(image.view));
    registration.type = 2;
    registration.format = format;
    registration.width = image.width;
    registration.height = image.height;
    registration.state = state;
    return registration;
}

Fsr411Runner::Image RunnerImage(const Fsr4Upscaler::Image& image) {
    return {image.image, image.view, image.width, image.height};
}

} // namespace

void SetFsr411RunnerMaker(Fsr411RunnerMaker maker) {
    runner_maker.store(maker);
}

Fsr411RunnerMaker GetFsr411RunnerMaker() {
    return runner_maker.load();
}

struct Fsr4Upscaler::Impl {
    // One FSR 4 backend with the provider context over it. The backend lives in
    // its scratch block, which moves with the record.
    struct Backend {
        // Moving a vector keeps its heap block at the same address, so the memory pointer given to
        // the layer stays valid when the record moves into `parked`. Resizing it while the backend
        // lives would break that.
        std::vector<std::byte> scratch;
        Fsr4::InterfaceTable table{};
        bool backend_made = false;
        Fsr4::ModelContext* context = nullptr;
        bool context_made = false;

        // Also true for a half-built record, where the backend was made but the provider context
        // failed, so that Destroy cleans it up.
        bool Exists() const {
            return backend_made || context_made;
        }
        // The provider context sits on the backend, so it goes first. Assigning a fresh record
        // then frees the scratch block and clears both flags, which makes a second call harmless.
        void Destroy() {
            if (context_made) {
                ffxFsr4V07DestroyContext(&context);
            }
            if (backend_made) {
                ffxFsr4VkDestroyContext(table.context);
            }
            *this = Backend{};
        }
    };

    // Pairs the provider's frame index, needed to retire the frame, with the scheduler tick that
    // tells when the GPU is done with it.
    struct InFlight {
        u64 frame;
        u64 tick;
    };

    Impl(const Instance& instance_, Scheduler& scheduler_)
        : instance{instance_}, scheduler{scheduler_} {}

    bool Record(const Frame& frame);
    bool RecordFsr411(const Frame& frame);
    bool CreateBackend(s32 preset, u32 width, u32 height);
    bool Dispatch(const Frame& frame);
    void Retire();
    void Destroy(bool wait_submitted_only);
    void DestroyParked(bool all);
    bool Fail(const std::string& text, bool is_fatal);
    bool FailForDevice(const std::string& text, const Fsr4::DeviceCaps& caps, bool fsr411);

    const Instance& instance;
    Scheduler& scheduler;
    Backend backend;
    // The preset and output size the backend was built for, compared with every v07 frame. The
    // size is kept as requested, not rounded; -1 lies outside the 0 to 4 that Record asks for.
    s32 preset = -1;
    u32 output_width = 0;
    u32 output_height = 0;
    std::string problem;
    // Only ever set, never cleared. It stops the v07 path early in Record.
    bool fatal = false;
    // Keeps counting across backend rebuilds, so an index is not used twice.
    u64 frame_counter = 1;
    // Oldest first, and only for the current backend: Destroy empties it whenever the backend is
    // replaced.
    std::deque<InFlight> frames_in_flight;
    // Backends replaced while a frame recorded into the command buffer not yet
    // submitted still used them, with that frame's tick.
    std::deque<std::pair<u64, Backend>> parked;
    // Made on first use and released with Impl, after the upscaler's destructor has waited for its
    // frames.
    std::unique_ptr<Fsr411Runner> runner;
    std::deque<u64> runner_ticks;
    std::string runner_description;
};

// Prints only when the text differs from the last one, so a failure repeated each frame is logged
// once; a recorded frame clears the text, and the same failure is then printed again. Returns
// false so callers can return it directly.
bool Fsr4Upscaler::Impl::Fail(const std::string& text, bool is_fatal) {
    if (text != problem) {
        std::printf("Upscaler: FSR 4 unavailable: %s\n", text.c_str());
        std::fflush(stdout);
    }
    problem = text;
    fatal |= is_fatal;
    return false;
}

// The fixed text covers several features; the line after it names the ones
// this device lacks.
bool Fsr4Upscaler::Impl::FailForDevice(const std::string& text, const Fsr4::DeviceCaps& caps,
                                       bool fsr411) {
    // Must be read before Fail, which overwrites `problem` with the new text.
    const bool first = text != problem;
    Fail(text, true);
    if (first) {
        std::printf("Upscaler: this GPU does not report %s\n",
                    Fsr4::MissingFeatures(caps, fsr411).c_str());
        std::fflush(stdout);
    }
    return false;
}

bool Fsr4Upscaler::Impl::Record(const Frame& frame) {
    // Read on every frame, so the path can change while running. This comes before the fatal test,
    // so a fatal v07 failure does not block the runner path, and the v07 backend stays alive
    // meanwhile.
    if (QuarnSettings::Get().upscaler.load() == QuarnSettings::Fsr411) {
        return RecordFsr411(frame);
    }
    if (fatal) {
        return false;
    }
    if (const Fsr4::DeviceCaps caps = Fsr4DeviceCaps(instance); !Fsr4::HasFsr4Features(caps)) {
        return FailForDevice("the GPU lacks INT8 dot product / compute derivative support", caps,
                             false);
    }
    // Out-of-range presets are pulled in: -1 becomes 0 and 7 becomes 4.
    const s32 wanted = std::clamp(frame.preset, 0, 4);
    // Only the preset and output size force a rebuild; a changed render size is passed along in
    // the dispatch.
    if (!backend.context_made || wanted != preset || frame.output.width != output_width ||
        frame.output.height != output_height) {
        // Waits for submitted work only, since the caller is still recording into the current
        // command buffer.
        Destroy(true);
        if (!CreateBackend(wanted, frame.output.width, frame.output.height)) {
            // Creation can fail after the backend was made but before its context; this clears
            // away the half-built record.
            Destroy(true);
            return false;
        }
    }
    Retire();
    const u64 index = frame_counter++;
    for (;;) {
        // VK_NOT_READY (1) is retried after waiting for the oldest frame, but only if that frame
        // was already submitted. With current tick 9, an oldest tick of 8 can be waited for; one
        // of 9 belongs to the open command buffer, so the attempt fails without being fatal.
        const VkResult result = ffxFsr4VkBeginFrame(&backend.table, index);
        if (result == VK_SUCCESS) {
            break;
        }
        // Waiting for a frame of the command buffer being recorded would submit
        // it under the caller, which still records into it.
        const bool can_wait = result == 1 && !frames_in_flight.empty() &&
                              frames_in_flight.front().tick < scheduler.CurrentTick();
        if (!can_wait) {
            return Fail(Format("no free provider frame (%d)", static_cast<int>(result)), false);
        }
        scheduler.Wait(frames_in_flight.front().tick);
        // Waiting alone gives nothing back to the layer. Retire returns the finished frames and
        // shortens the queue before the next try.
        Retire();
    }
    if (!Dispatch(frame)) {
        // The provider frame has begun even though the dispatch failed, so it still needs an entry
        // here or Retire would never hand it back.
        frames_in_flight.push_back({index, scheduler.CurrentTick()});
        return false;
    }
    frames_in_flight.push_back({index, scheduler.CurrentTick()});
    problem.clear();
    return true;
}

bool Fsr4Upscaler::Impl::Dispatch(const Frame& frame) {
    constexpr VkAccessFlags kRead = VK_ACCESS_SHADER_READ_BIT;
    const std::pair<const char*, Fsr4::ExternalImageState> states[] = {
        {"color", ImageState(frame.color, kRead)},
        {"depth", ImageState(frame.depth, kRead)},
        {"motion", ImageState(frame.motion, kRead)},
        {"output", ImageState(frame.output, kRead | VK_ACCESS_SHADER_WRITE_BIT)},
    };
    // The states are registered before the dispatch that uses the images; the names serve only the
    // error text.
    for (const auto& [name, state] : states) {
        const VkResult result = ffxFsr4VkSetExternalImageState(&backend.table, &state);
        if (result != VK_SUCCESS) {
            return Fail(Format("external image registration failed (%s, %d)", name,
                               static_cast<int>(result)),
                        false);
        }
    }
    Fsr4::DispatchDescription description{};
    description.header.type = Fsr4::kDispatchRecordType;
    description.command_buffer = frame.command_buffer;
    description.colour = Texture(frame.color, kRgba16fCode, Fsr4::kStateSampled);
    description.depth = Texture(frame.depth, kR32fCode, Fsr4::kStateSampled);
    description.motion = Texture(frame.motion, kRg16fCode, Fsr4::kStateSampled);
    description.output =
        Texture(frame.output, kRgba16fCode, Fsr4::kStateStorage | Fsr4::kStateSampled);
    description.jitter[0] = frame.jitter[0];
    description.jitter[1] = frame.jitter[1];
    // The motion vectors are already in pixels at render size, so they need no scaling.
    description.motion_scale[0] = 1.0f;
    description.motion_scale[1] = 1.0f;
    description.render_size[0] = frame.render_width;
    description.render_size[1] = frame.render_height;
    description.output_size[0] = frame.output.width;
    description.output_size[1] = frame.output.height;
    // A sharpness of zero or less switches sharpening off even when the frame asks for it.
    description.sharpen = frame.sharpen && frame.sharpness > 0.0f;
    description.auto_exposure = frame.auto_exposure;
    description.sharpness = frame.sharpness;
    description.pre_exposure = 1.0f;
    description.reset = frame.reset;
    // The v07 record carries no camera or frame-time fields: the model reads
    // neither, so the frame's values stop here.
    const std::uint32_t result = ffxFsr4V07Dispatch(&backend.context, &description.header);
    if (result != 0) {
        return Fail(Format("dispatch failed (%u)", result), false);
    }
    return true;
}

// Expects no live backend, which Record ensures by calling Destroy first. Loads and checks the
// files, then makes the Vulkan backend, then the provider context over it; each failure here is
// fatal.
bool Fsr4Upscaler::Impl::CreateBackend(s32 wanted, u32 width, u32 height) {
    Fsr4::AssetSet assets{};
    if (!ffxFsr4V07BuildAssetSet(static_cast<u32>(std::min(wanted, 4)), width, height, &assets)) {
        return Fail("output size is not supported by the v07 model", true);
    }
    const std::string folder = ModelFolder();
    const bool use_opt = UseOptFolder();
    std::array<std::vector<u8>, kModelFiles> files;
    u32 from_opt = 0;
    for (u32 file = 0; file < kModelFiles; ++file) {
        const std::string name = assets.names[kAssetSlot[file]];
        std::optional<std::vector<u8>> bytes;
        // Each file is looked up on its own, first in opt/ and then in the plain folder, so a
        // partly filled opt/ folder works and the two can mix.
        if (use_opt) {
            bytes = ReadWhole(folder + "opt/" + name);
            from_opt += bytes.has_value() ? 1 : 0;
        }
        if (!bytes) {
            bytes = ReadWhole(folder + name);
        }
        if (!bytes) {
            return Fail("missing " + folder + name + " (run tools/fetch_fsr4_assets.sh)", true);
        }
        files[file] = std::move(*bytes);
    }
    if (files[kInitializerFile].size() != Fsr4::kInitializerSize ||
        files[kPreWeightsFile].size() != Fsr4::kPreWeightsSize) {
        return Fail("model weights have an unexpected size", true);
    }
    if (from_opt > 0) {
        std::printf("Upscaler: FSR 4, %u passes from %sopt/\n", from_opt, folder.c_str());
        std::fflush(stdout);
    }

    Fsr4::CreateDescription description{};
    description.device = instance.GetDevice();
    description.physical_device = instance.GetPhysicalDevice();
    for (u32 pass = 0; pass < kShaderFiles; ++pass) {
        // SPIR-V is a stream of 32-bit words, so a size that is not a multiple of 4 marks a
        // damaged file.
        if (files[pass].size() % 4 != 0) {
            return Fail("invalid SPIR-V asset", true);
        }
        description.shaders[pass] = {files[pass].data(), files[pass].size(),
                                     EntryPoints()[pass].c_str()};
    }
    description.initializer = files[kInitializerFile].data();
    description.initializer_size = files[kInitializerFile].size();
    description.pre_weights = files[kPreWeightsFile].data();
    description.pre_weights_size = files[kPreWeightsFile].size();
    // Sized and zeroed before its address goes into the description; assigning to it afterwards
    // could move the block.
    backend.scratch.assign(ffxFsr4VkGetScratchMemorySize(), std::byte{0});
    description.memory = backend.scratch.data();
    description.memory_size = backend.scratch.size();
    if (const VkResult result = ffxFsr4VkCreateContext(&description, &backend.table);
        result != VK_SUCCESS) {
        backend.table = Fsr4::InterfaceTable{};
        return Fail(Format("Vulkan backend creation failed (%d)", static_cast<int>(result)), true);
    }
    // Set before the context is attempted, so that a failure below still gets the backend
    // destroyed.
    backend.backend_made = true;

    // Sizes are rounded up to multiples of 8 here only: 1366x768 is created as 1368x768, while
    // output_width keeps 1366 for the comparison in Record.
    const Fsr4::ContextDescription context_description{
        {Fsr4::kCreateRecordType, nullptr}, kHighDynamicRangeAndAutoExposure, RoundUp8(width),
        RoundUp8(height),                   RoundUp8(width),                  RoundUp8(height)};
    // The interface is set just for the create call and cleared before the result is checked, so
    // neither outcome leaves it pointing at this table.
    ffxFsr4V07SetBackendInterface(&backend.table);
    const std::uint32_t result =
        ffxFsr4V07CreateContext(&backend.context, &context_description.header);
    ffxFsr4V07SetBackendInterface(nullptr);
    if (result != 0) {
        return Fail(Format("provider context creation failed (%u)", result), true);
    }
    backend.context_made = true;
    preset = wanted;
    output_width = width;
    output_height = height;
    std::printf("Upscaler: FSR 4 v07 INT8 %s model, %s tier, output %ux%u\n",
                ffxFsr4ModelPresetName(static_cast<u32>(wanted)), assets.tier, width, height);
    std::fflush(stdout);
    return true;
}

// Frames are queued in tick order, so the walk stops at the first one still running. Parked
// backends are checked on the same occasion.
void Fsr4Upscaler::Impl::Retire() {
    while (!frames_in_flight.empty()) {
        const InFlight& oldest = frames_in_flight.front();
        if (!scheduler.IsFree(oldest.tick)) {
            break;
        }
        ffxFsr4VkRetireFrame(&backend.table, oldest.frame);
        frames_in_flight.pop_front();
    }
    DestroyParked(false);
}

// `all` skips the tick test, so the caller must first have made sure that the GPU is done with
// every parked backend.
void Fsr4Upscaler::Impl::DestroyParked(bool all) {
    while (!parked.empty() && (all || scheduler.IsFree(parked.front().first))) {
        parked.front().second.Destroy();
        parked.pop_front();
    }
}

// With false, Finish covers the open command buffer as well; that suits the destructor but not a
// call made while recording.
void Fsr4Upscaler::Impl::Destroy(bool wait_submitted_only) {
    if (!backend.Exists()) {
        return;
    }
    if (wait_submitted_only) {
        scheduler.WaitSubmitted();
    } else {
        scheduler.Finish();
    }
    // The last frame may sit in the command buffer still being recorded, which
    // a wait for submitted work does not cover: its backend stays until that
    // buffer's tick has passed.
    const bool in_use = !frames_in_flight.empty() &&
                        frames_in_flight.back().tick >= scheduler.CurrentTick();
    // If the current tick is 12, a last frame of tick 12 gets the backend parked under 12, while
    // one of tick 11 was covered by the wait and the backend is destroyed now.
    if (in_use) {
        parked.emplace_back(frames_in_flight.back().tick, std::move(backend));
        // Moving copies the plain flags and pointers, so without this reset the old record would
        // still claim the backend and destroy it a second time.
        backend = Backend{};
    } else {
        backend.Destroy();
    }
    // These indices belong to the old backend; left in place, Retire would pass them to the next
    // one.
    frames_in_flight.clear();
    preset = -1;
}

bool Fsr4Upscaler::Impl::RecordFsr411(const Frame& frame) {
    if (const Fsr4::DeviceCaps caps = Fsr4DeviceCaps(instance); !Fsr4::HasFsr411Features(caps)) {
        return FailForDevice(
            "FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product", caps,
            true);
    }
    // A missing maker and a maker that returns null end in the same fatal failure. The folder is
    // read only until a runner exists.
    if (!runner) {
        const Fsr411RunnerMaker maker = runner_maker.load();
        const std::string folder = EnvText("QUARN_FSR411_DIR");
        if (maker != nullptr) {
            runner = maker(instance.GetPhysicalDevice(), instance.GetDevice(),
                           folder.empty() ? std::string{"fsr4_411"} : folder);
        }
        if (!runner) {
            return Fail("FSR 4.1.1: missing runner", true);
        }
    }
    while (runner_ticks.size() > kMaxRunnerFramesInFlight) {
        scheduler.Wait(runner_ticks.front());
        runner_ticks.pop_front();
    }
    // The preset matters only as a switch here: 0 to 3 behave alike, and 4 or more selects the
    // second model.
    const Fsr411Runner::Frame runner_frame{
        .command_buffer = frame.command_buffer,
        .color = RunnerImage(frame.color),
        .depth = RunnerImage(frame.depth),
        .motion = RunnerImage(frame.motion),
        .output = RunnerImage(frame.output),
        .render_width = frame.render_width,
        .render_height = frame.render_height,
        .second_model = frame.preset >= 4,
        .jitter = {frame.jitter[0], frame.jitter[1]},
        .motion_scale = {1.0f, 1.0f},
        .exposure = 1.0f,
        .sharpness = frame.sharpness,
        .sharpen = frame.sharpen && frame.sharpness > 0.0f,
        .reset = frame.reset,
        .auto_exposure = frame.auto_exposure,
    };
    if (!runner->Record(runner_frame)) {
        // Only missing assets end the path: a resource the runner could not
        // make or a size it cannot run may do on a later frame.
        const std::string error = runner->Error();
        // The start of the runner's error text decides whether the failure is fatal, so rewording
        // a "missing" message there changes the behaviour here.
        return Fail("FSR 4.1.1: " + error, error.starts_with("missing"));
    }
    // The tick of the command buffer just recorded into; the loop above waits on it once the queue
    // is too long.
    runner_ticks.push_back(scheduler.CurrentTick());
    if (const std::string description = runner->Describe(); description != runner_description) {
        runner_description = description;
        std::printf("Upscaler: FSR 4.1.1 replay, %s\n", description.c_str());
        std::fflush(stdout);
    }
    problem.clear();
    return true;
}

Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler)
    : impl{std::make_unique<Impl>(instance, scheduler)} {}

Fsr4Upscaler::~Fsr4Upscaler() {
    // Returns without waiting when no backend exists, which is why runner frames get their own
    // check below.
    impl->Destroy(false);
    // The runner's frames, like a parked backend's, may still be running.
    if (!impl->parked.empty() || !impl->runner_ticks.empty()) {
        impl->scheduler.Finish();
    }
    // Every parked tick has been covered by a Finish at this point, so the tick test can be
    // skipped.
    impl->DestroyParked(true);
}

// Probes a single file in the plain folder; CreateBackend still looks up each file it needs.
bool Fsr4Upscaler::AssetsPresent() {
    return std::ifstream{ModelFolder() + "fsr4_model_v07_i8_native_1080_pre.spv", std::ios::binary}
        .is_open();
}

bool Fsr4Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

// The pointer refers to the stored text, so it is good only until the next Record changes or
// clears it.
const char* Fsr4Upscaler::Problem() const {
    return impl->problem.empty() ? nullptr : impl->problem.c_str();
}

bool Fsr4Upscaler::Fatal() const {
    return impl->fatal;
}

Fsr4::DeviceCaps Fsr4DeviceCaps(const Instance& instance) {
    if (const std::optional<Fsr4::DeviceCaps> stand_in = Fsr4::DeviceCapsStandIn()) {
        return *stand_in;
    }
    const vk::PhysicalDeviceFeatures& core = instance.GetCoreFeatures();
    const vk::PhysicalDeviceVulkan12Features& v12 = instance.GetVk12Features();
    const vk::PhysicalDeviceVulkan13Features& v13 = instance.GetVk13Features();
    // The derivative features are read only after the support test has passed, because && stops at
    // the first false.
    return Fsr4::DeviceCaps{
        .half_float = v12.shaderFloat16 != VK_FALSE,
        .int8 = v12.shaderInt8 != VK_FALSE,
        .integer_dot_product = v13.shaderIntegerDotProduct != VK_FALSE,
        .compute_derivatives_linear =
            instance.IsComputeShaderDerivativesSupported() &&
            instance.GetComputeShaderDerivativesFeatures().computeDerivativeGroupLinear != VK_FALSE,
        .int16 = core.shaderInt16 != VK_FALSE,
        .storage_image_extended_formats = core.shaderStorageImageExtendedFormats != VK_FALSE,
        .storage_write_without_format = core.shaderStorageImageWriteWithoutFormat != VK_FALSE,
        .formats_sample_and_filter = Fsr4::FormatsSampleAndFilter(instance.GetPhysicalDevice()),
        .mixed_float_dot_product = instance.IsShaderMixedFloatDotProductSupported(),
    };
}

} // namespace Vulkan
