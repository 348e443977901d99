// The v07 INT8 model context: resources made once per context, and a
// dispatch per frame that stages the constants and schedules the passes as
// backend jobs.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_model.h"

namespace Fsr4 {

// Runs an upscaling model on an installed graphics backend, reaching the GPU only through the
// backend's function table. Creation copies that table into a context, makes the textures and
// buffers and queues their clears. Each dispatch then registers the caller's images, stages
// constants, schedules the passes in order, executes them and unregisters the images. Frames are
// linked by state in the context: the history textures, the exposure texture and the previous
// pre-exposure, which advance only when a dispatch succeeds. The remaining functions need no
// context, except the debug getter: they answer jitter queries and work out presets, asset names,
// scratch sizes and group counts.
struct ModelContext {
    ModelContextHead head;
    std::uint32_t effect_id;
    std::uint32_t max_render[2];
    std::uint32_t max_output[2];
    std::uint32_t flags;
    bool backend_created;
    std::uint32_t scratch;
    std::uint32_t initializer;
    std::uint32_t colour_history;
    // A ping-pong pair: Pre samples history[history_index] while Post writes the other one, so a
    // frame never overwrites the history it is reading. The index flips only after a successful
    // dispatch.
    std::uint32_t history[2];
    std::uint32_t pre_output;
    std::uint32_t sharpen_input;
    std::uint32_t exposure;
    std::uint32_t spd_counter;
    std::uint32_t spd_luminance;
    std::uint32_t history_index;
    // Value used by the last successful dispatch, or 1.0 before the first. The shaders receive it
    // next to the current one.
    float previous_pre_exposure;
    // Tells the next frame whether the exposure texture still holds a computed value that has to
    // be reset once automatic exposure is turned off.
    bool previous_auto_exposure;
    // Set as the last step of CreateResources. Dispatch and the debug getter refuse a context
    // without it.
    bool ready;
};

namespace {

// Installed around context creation only.
const InterfaceTable* installed_backend = nullptr;

// Returns the first record of the wanted type, or null when the chain ends without one. Callers
// cast the result to the full record, which relies on each record type starting with its
// ChainHeader.
const ChainHeader* FindRecord(const ChainHeader* chain, std::uint64_t type) {
    for (; chain != nullptr; chain = chain->next) {
        if (chain->type == type) {
            return chain;
        }
    }
    return nullptr;
}

// Adds one for a remainder instead of adding divisor - 1 first, so a value near the 32-bit limit
// can't wrap. For example, 1080 / 64 gives 16 with a remainder, hence 17.
std::uint32_t DivideUp(std::uint32_t value, std::uint32_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Mirrors the digits of value around the radix point, lowest digit first. In base 2, 6 is 110, so
// the sum is 0 * 0.5 + 1 * 0.25 + 1 * 0.125 = 0.375. Zero skips the loop and gives 0.
float RadicalInverse(std::uint32_t value, std::uint32_t base) {
    float result = 0.0f;
    float scale = 1.0f / static_cast<float>(base);
    for (; value > 0; value /= base) {
        result += static_cast<float>(value % base) * scale;
        scale /= static_cast<float>(base);
    }
    return result;
}

Job ComputeJob(std::uint32_t pass, const std::uint32_t groups[3]) {
    Job job{};
    job.kind = JobKind::Compute;
    // Pipelines are numbered from one here, so a compute job never carries pipeline 0.
    job.pipeline = pass + 1;
    std::copy_n(groups, 3, job.groups);
    // Passes fill their slots with gaps, and a zeroed slot would read as resource index 0. Marking
    // all of them kNoResource first keeps unused slots distinct from a real resource.
    std::fill(std::begin(job.sampled), std::end(job.sampled), kNoResource);
    std::fill(std::begin(job.storage), std::end(job.storage), kNoResource);
    return job;
}

// Only red is set; the other channels stay zero from the value initialisation. That is enough for
// the single-channel exposure texture, which is cleared to 1.
Job ClearJob(std::uint32_t target, float red) {
    Job job{};
    job.kind = JobKind::Clear;
    job.clear_target = target;
    job.clear_colour[0] = red;
    return job;
}

bool CreateResource(ModelContext& context, std::uint32_t type, std::uint32_t format,
                    std::uint32_t width, std::uint32_t height, const void* data,
                    std::uint64_t data_size, std::uint32_t& index) {
    const ResourceDescription description{
        .type = type,
        .format = format,
        .width = width,
        .height = height,
        .reserved = {},
        .data = data,
        .data_size = data_size,
    };
    return context.head.table.create_res(&context.head, &description, context.effect_id,
                                         &index) == kOk;
}

// Makes everything at the context's maximum sizes, so later frames of any accepted size fit
// without reallocation. On failure it returns at once without undoing anything; the caller then
// destroys the backend context.
std::int32_t CreateResources(ModelContext& context) {
    std::uint64_t blob_size = 0;
    const void* blob = ffxFsr4VkGetModelInitializer(&context.head, &blob_size);
    const std::uint32_t width = context.max_output[0];
    const std::uint32_t height = context.max_output[1];
    const std::uint64_t scratch_size = ffxFsr4GetDot4ScratchSize(width, height);
    // A zero scratch size means the output size is outside the supported range. The blob must also
    // have a size that fits in 32 bits.
    if (blob == nullptr || blob_size == 0 || blob_size > 0xffffffffull || scratch_size == 0) {
        return kInvalidArgument;
    }
    constexpr std::uint32_t kRgba16f = 4, kRgba8 = 10, kR32ui = 8, kR32f = 28;
    // The && chain stops at the first failure, so later indices stay unset. The two buffers are
    // described without a height: the scratch one passes its byte size divided by 4 as width,
    // while the initializer passes only its data and size. The luminance texture is a sixteenth of
    // the render size rounded up, so 1920x1080 gives 120x68.
    const bool made =
        CreateResource(context, 0, 0, static_cast<std::uint32_t>(scratch_size / 4), 0, nullptr, 0,
                       context.scratch) &&
        CreateResource(context, 0, 0, 0, 0, blob, blob_size, context.initializer) &&
        CreateResource(context, 2, kRgba16f, width, height, nullptr, 0, context.colour_history) &&
        CreateResource(context, 2, kRgba8, width, height, nullptr, 0, context.history[0]) &&
        CreateResource(context, 2, kRgba8, width, height, nullptr, 0, context.history[1]) &&
        CreateResource(context, 2, kRgba16f, width, height, nullptr, 0, context.pre_output) &&
        CreateResource(context, 2, kRgba16f, width, height, nullptr, 0, context.sharpen_input) &&
        CreateResource(context, 2, kR32f, 2, 1, nullptr, 0, context.exposure) &&
        CreateResource(context, 2, kR32ui, 1, 1, nullptr, 0, context.spd_counter) &&
        CreateResource(context, 2, kR32f, (context.max_render[0] + 15) / 16,
                       (context.max_render[1] + 15) / 16, nullptr, 0, context.spd_luminance);
    if (!made) {
        return kVulkanFailed;
    }
    // The first frame samples the colour history and one history texture before any pass has
    // written them, so they need defined contents. The clears are only scheduled here;
    // execute_jobs is first called from a dispatch, where a command buffer is available.
    for (const std::uint32_t target :
         {context.colour_history, context.history[0], context.history[1], context.pre_output,
          context.sharpen_input, context.spd_counter}) {
        const Job clear = ClearJob(target, 0.0f);
        if (context.head.table.schedule_job(&context.head, &clear) != kOk) {
            return kVulkanFailed;
        }
    }
    // Exposure starts at 1 rather than 0 because a frame without automatic exposure schedules
    // nothing for this texture, yet Pre, Post and Sharpen still sample it.
    const Job exposure = ClearJob(context.exposure, 1.0f);
    if (context.head.table.schedule_job(&context.head, &exposure) != kOk) {
        return kVulkanFailed;
    }
    context.history_index = 0;
    context.previous_pre_exposure = 1.0f;
    context.previous_auto_exposure = false;
    context.ready = true;
    return kOk;
}

// One frame's work, up to the job execution; any failure leaves the frame's
// registrations for the caller to undo.
struct Frame {
    // The context, description and schedule are held by reference, so they must outlive the Frame.
    // Dispatch keeps it on the stack for a single call.
    ModelContext& context;
    const DispatchDescription& description;
    const Dot4Schedule& schedule;
    // The resolved output size: a zero in the description has already been replaced by the
    // context's maximum.
    std::uint32_t output[2];
    std::uint32_t colour = kNoResource;
    std::uint32_t depth = kNoResource;
    std::uint32_t motion = kNoResource;
    std::uint32_t target = kNoResource;
    float pre_exposure = 1.0f;

    // A zero handle is refused before the backend sees it, which makes colour, depth, motion and
    // output all mandatory. An index of kNoResource counts as failure too, since jobs use that
    // value for an empty slot.
    bool Register(const Registration& registration, std::uint32_t& index) {
        if (registration.handle == 0) {
            return false;
        }
        return context.head.table.register_res(&context.head, &registration, context.effect_id,
                                               &index) == kOk &&
               index != kNoResource;
    }

    bool Stage(const void* data, std::uint32_t size, ConstantAllocation& out) {
        return context.head.table.stage_cbuf(&context.head, data, size, &out) == kOk;
    }

    bool Schedule(const Job& job) {
        return context.head.table.schedule_job(&context.head, &job) == kOk;
    }

    // Gathers the constant block shared by Pre and Post. The divisions depend on dispatch having
    // refused zero render sizes and resolved the output size.
    MainConstants Main() const {
        const auto render_w = static_cast<float>(description.render_size[0]);
        const auto render_h = static_cast<float>(description.render_size[1]);
        const auto output_w = static_cast<float>(output[0]);
        const auto output_h = static_cast<float>(output[1]);
        MainConstants main{};
        main.inverse_output[0] = 1.0f / output_w;
        main.inverse_output[1] = 1.0f / output_h;
        main.output_over_render[0] = output_w / render_w;
        main.output_over_render[1] = output_h / render_h;
        main.render_over_output[0] = render_w / output_w;
        main.render_over_output[1] = render_h / output_h;
        main.jitter[0] = description.jitter[0];
        main.jitter[1] = description.jitter[1];
        // Dividing by the render size turns a scale given in pixels into a fraction of the image:
        // with a render width of 1920, a scale of 1920 becomes 1.0.
        main.motion_scale[0] = description.motion_scale[0] / render_w;
        main.motion_scale[1] = description.motion_scale[1] / render_h;
        main.max_output[0] = static_cast<float>(context.max_output[0]);
        main.max_output[1] = static_cast<float>(context.max_output[1]);
        main.max_render[0] = static_cast<float>(context.max_render[0]);
        main.max_render[1] = static_cast<float>(context.max_render[1]);
        main.size8[0] = schedule.width8;
        main.size8[1] = schedule.height8;
        main.reset = description.reset != 0 ? 1 : 0;
        main.render[0] = description.render_size[0];
        main.render[1] = description.render_size[1];
        main.pre_exposure = pre_exposure;
        main.previous_pre_exposure = context.previous_pre_exposure;
        main.sharpen = description.sharpen != 0 ? 1 : 0;
        main.sharpness = description.sharpness;
        return main;
    }

    // Brings the exposure texture up to date before the passes that sample it. Automatic exposure
    // schedules a compute job that writes the texture; otherwise it is either reset or left as it
    // is.
    bool Exposure() {
        if (description.auto_exposure != 0) {
            SpdSchedule spd{};
            if (!ffxFsr4BuildSpdSchedule(description.render_size[0], description.render_size[1],
                                         &spd)) {
                return false;
            }
            const SpdConstants constants{
                .mips = spd.mips,
                .total_groups = spd.total,
                .zero = {},
                .inverse_render = {1.0f / static_cast<float>(description.render_size[0]),
                                   1.0f / static_cast<float>(description.render_size[1])},
                .pre_exposure = pre_exposure,
                .zero2 = 0.0f,
            };
            Job job = ComputeJob(kSpdPass, spd.groups);
            job.sampled[0] = colour;
            job.sampled_count = 1;
            job.storage[0] = context.spd_counter;
            job.storage[1] = context.spd_luminance;
            job.storage[2] = context.exposure;
            job.storage_count = 3;
            job.constant_count = 1;
            // Staging fills job.constants[0], so it has to run before Schedule hands the job over.
            return Stage(&constants, sizeof(constants), job.constants[0]) && Schedule(job);
        }
        // The texture still holds the value computed by an earlier frame, so it goes back to 1
        // once. With manual exposure on later frames, nothing needs scheduling.
        if (context.previous_auto_exposure) {
            return Schedule(ClearJob(context.exposure, 1.0f));
        }
        return true;
    }

    // Stages the shared constants and schedules the whole frame in dependency order: exposure,
    // Pre, the twelve model passes, Post and, if requested, Sharpen. The first failure stops the
    // rest.
    bool Passes() {
        std::uint64_t weights_size = 0;
        const void* weights = ffxFsr4VkGetPrePassWeights(&context.head, &weights_size);
        if (weights == nullptr || weights_size != kPreWeightsSize) {
            return false;
        }
        const MainConstants main = Main();
        ConstantAllocation main_block{};
        ConstantAllocation weights_block{};
        if (!Stage(&main, sizeof(main), main_block) ||
            !Stage(weights, static_cast<std::uint32_t>(weights_size), weights_block) ||
            !Exposure() || !Pre(main_block, weights_block)) {
            return false;
        }
        // Each model pass reads and writes the same scratch buffer, so intermediate results live
        // there and the passes have to be scheduled in ascending order. Entry 0 of the schedule
        // belongs to Pre and entry 13 to Post, which leaves 1 to 12 for this loop.
        for (std::uint32_t pass = 1; pass <= 12; ++pass) {
            Job model = ComputeJob(pass, schedule.groups[pass]);
            model.inputs[0] = context.scratch;
            model.inputs[1] = context.initializer;
            model.input_count = 2;
            model.outputs[0] = context.scratch;
            model.outputs[1] = context.scratch;
            model.output_count = 2;
            if (!Schedule(model)) {
                return false;
            }
        }
        return Post(main_block) && (description.sharpen == 0 || Sharpen());
    }

    bool Pre(const ConstantAllocation& main_block, const ConstantAllocation& weights_block) {
        Job pre = ComputeJob(kPrePass, schedule.groups[0]);
        pre.sampled[0] = context.colour_history;
        pre.sampled[1] = motion;
        pre.sampled[2] = depth;
        pre.sampled[3] = colour;
        pre.sampled[4] = context.history[context.history_index];
        pre.sampled[6] = context.exposure;
        // The counts cover the highest used slot plus one, not the number of resources. Slot 5 is
        // never assigned here and stays kNoResource, as do storage slots 0 to 2.
        pre.sampled_count = 7;
        pre.storage[3] = context.pre_output;
        pre.storage_count = 4;
        pre.storage_buffer = context.scratch;
        pre.storage_buffer_tag = kStorageBufferTag;
        pre.storage_buffer_count = 1;
        pre.constants[0] = main_block;
        pre.constants[1] = weights_block;
        pre.constant_count = 2;
        return Schedule(pre);
    }

    // Into the output, or into the sharpening input when sharpening follows.
    bool Post(const ConstantAllocation& main_block) {
        Job post = ComputeJob(kPostPass, schedule.groups[13]);
        post.sampled[3] = colour;
        post.sampled[6] = context.exposure;
        post.sampled[9] = context.pre_output;
        post.sampled_count = 10;
        // Pre samples this texture and Post writes it afterwards, so the new colour serves the
        // next frame and a single texture is enough, provided Pre stays ahead of Post.
        post.storage[1] = context.colour_history;
        post.storage[2] = description.sharpen != 0 ? context.sharpen_input : target;
        post.storage[6] = context.history[1 - context.history_index];
        post.storage_count = 7;
        post.storage_buffer = context.scratch;
        post.storage_buffer_tag = kStorageBufferTag;
        post.storage_buffer_count = 1;
        post.constants[0] = main_block;
        post.constant_count = 1;
        return Schedule(post);
    }

    // Reads the texture Post filled in place of the output and writes the final image. It must
    // therefore follow Post, and both have to test the same sharpen flag.
    bool Sharpen() {
        const RcasConstants constants = MakeRcasConstants(description.sharpness, pre_exposure);
        Job rcas = ComputeJob(kRcasPass, schedule.groups[14]);
        rcas.sampled[6] = context.exposure;
        rcas.sampled[18] = context.sharpen_input;
        rcas.sampled_count = 19;
        rcas.storage[11] = target;
        rcas.storage_count = 12;
        rcas.constant_count = 1;
        return Stage(&constants, sizeof(constants), rcas.constants[0]) && Schedule(rcas);
    }

    // Registration comes first because the jobs store the resource indices it yields. Execution
    // comes last and records everything scheduled so far into the caller's command buffer,
    // including the clears queued at creation.
    bool Record() {
        return Register(description.colour, colour) && Register(description.depth, depth) &&
               Register(description.motion, motion) && Register(description.output, target) &&
               Passes() &&
               context.head.table.execute_jobs(&context.head, description.command_buffer) == kOk;
    }
};

} // namespace

// Maps sharpness 0 to 1 onto a strength of 2^(2s - 2): 0 gives 0.25, 0.5 gives 0.5 and 1 gives 1.
// Values outside the range are clamped. The half-precision copy is repeated in both 16-bit halves,
// so strength 1 packs as 0x3c003c00.
RcasConstants MakeRcasConstants(float sharpness, float pre_exposure) {
    const float a = std::exp2(2.0f * std::clamp(sharpness, 0.0f, 1.0f) - 2.0f);
    const std::uint32_t half = FloatToHalf(a);
    return RcasConstants{
        .a = a,
        .a_half2 = half | (half << 16),
        .zero = {},
        .pre_exposure = pre_exposure,
        .zero2 = {},
    };
}

// Converts by moving bits and drops the low 13 mantissa bits, so normal values round toward zero.
// 1.0 has exponent 127, which becomes 15 and yields 0x3c00.
std::uint16_t FloatToHalf(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const std::uint32_t exponent = (bits >> 23) & 0xff;
    const std::uint32_t mantissa = bits & 0x7fffff;
    if (exponent == 0xff && mantissa != 0) {
        return sign | 0x7e00;
    }
    // 65504 is the largest finite half. Anything above it, infinity included, becomes infinity
    // here, because a larger exponent would spill into the sign bit below.
    if (std::fabs(value) > 65504.0f) {
        return sign | 0x7c00;
    }
    const int half_exponent = static_cast<int>(exponent) - 127 + 15;
    if (half_exponent >= 1) {
        return static_cast<std::uint16_t>(sign | (half_exponent << 10) | (mantissa >> 13));
    }
    // Float zeros and subnormals lie far below the smallest half step, so only the sign survives.
    if (exponent == 0) {
        return sign;
    }
    // Below 2^-14: a subnormal of 2^-24 steps.
    const std::uint32_t shift = 126 - exponent;
    // Restores the implicit leading bit and shifts it into place. For 2^-15 the exponent is 112,
    // the shift 14 and the result 512, which is 512 * 2^-24. Shifts of 32 or more are undefined in
    // C++, hence the separate zero.
    const std::uint32_t subnormal = shift >= 32 ? 0 : (mantissa | 0x800000) >> shift;
    return static_cast<std::uint16_t>(sign | subnormal);
}

} // namespace Fsr4

using namespace Fsr4;

extern "C" {

// Keeps only the pointer, so the table must stay alive until context creation has copied it.
// Contexts made earlier keep their own copy, and passing null makes further creation fail.
void ffxFsr4V07SetBackendInterface(const InterfaceTable* table) {
    installed_backend = table;
}

std::uint32_t ffxFsr4V07CreateContext(ModelContext** out, const ChainHeader* chain) {
    if (out == nullptr || chain == nullptr) {
        return kModelBadArgument;
    }
    if (installed_backend == nullptr) {
        return kModelFailed;
    }
    const auto* description =
        reinterpret_cast<const ContextDescription*>(FindRecord(chain, kCreateRecordType));
    if (description == nullptr || description->max_render_width == 0 ||
        description->max_render_height == 0 || description->max_output_width == 0 ||
        description->max_output_width > 7680 || description->max_output_height == 0 ||
        description->max_output_height > 4320) {
        return kModelBadArgument;
    }
    auto* context = new (std::nothrow) ModelContext{};
    if (context == nullptr) {
        return kModelFailed;
    }
    // The copy must precede the first backend call, since every call goes through the context's
    // own table.
    context->head.table = *installed_backend;
    context->max_render[0] = description->max_render_width;
    context->max_render[1] = description->max_render_height;
    context->max_output[0] = description->max_output_width;
    context->max_output[1] = description->max_output_height;
    context->flags = description->flags;
    context->backend_created = true;
    if (context->head.table.create_backend_ctx(&context->head, kEffectId, nullptr,
                                               &context->effect_id) != kOk) {
        delete context;
        return kModelFailed;
    }
    if (CreateResources(*context) != kOk) {
        // The table lives inside the context, so the backend context is destroyed before the
        // memory is freed. The caller's pointer is written only on success.
        context->head.table.destroy_backend_ctx(&context->head, context->effect_id);
        delete context;
        return kModelFailed;
    }
    *out = context;
    return kModelOk;
}

// Clears the caller's pointer after freeing, so a second call through the same pointer returns
// kModelBadArgument.
std::uint32_t ffxFsr4V07DestroyContext(ModelContext** context) {
    if (context == nullptr || *context == nullptr) {
        return kModelBadArgument;
    }
    ModelContext* owned = *context;
    if (owned->backend_created) {
        owned->head.table.destroy_backend_ctx(&owned->head, owned->effect_id);
    }
    delete owned;
    *context = nullptr;
    return kModelOk;
}

std::uint32_t ffxFsr4V07Dispatch(ModelContext** pointer, const ChainHeader* chain) {
    if (pointer == nullptr || *pointer == nullptr || chain == nullptr) {
        return kModelBadArgument;
    }
    ModelContext& context = **pointer;
    if (!context.backend_created || !context.ready) {
        return kModelFailed;
    }
    const auto* description =
        reinterpret_cast<const DispatchDescription*>(FindRecord(chain, kDispatchRecordType));
    if (description == nullptr || description->command_buffer == VK_NULL_HANDLE) {
        return kModelBadArgument;
    }
    const std::uint32_t output_w =
        description->output_size[0] != 0 ? description->output_size[0] : context.max_output[0];
    const std::uint32_t output_h =
        description->output_size[1] != 0 ? description->output_size[1] : context.max_output[1];
    // The resources were sized for the context's maximums, so a larger frame is refused. Smaller
    // ones are accepted and may change from frame to frame.
    if (description->render_size[0] == 0 || description->render_size[1] == 0 ||
        description->render_size[0] > context.max_render[0] ||
        description->render_size[1] > context.max_render[1] || output_w > context.max_output[0] ||
        output_h > context.max_output[1]) {
        return kModelBadArgument;
    }
    Dot4Schedule schedule{};
    if (!ffxFsr4BuildDot4Schedule(output_w, output_h, &schedule)) {
        return kModelBadArgument;
    }
    Frame frame{context, *description, schedule, {output_w, output_h}};
    // The comparison also fails for NaN, so zero, negative and NaN values all fall back to 1.
    frame.pre_exposure = description->pre_exposure > 0.0f ? description->pre_exposure : 1.0f;
    const bool recorded = frame.Record();
    // Recording has finished by now and its result is stored, so the registrations are undone even
    // when it failed. Either failure makes the dispatch fail.
    if (context.head.table.unregister_res(&context.head, description->command_buffer,
                                          context.effect_id) != kOk ||
        !recorded) {
        return kModelFailed;
    }
    // Reached only on success. A failed frame leaves the index and the previous values alone, so
    // the next one still reads the last good history.
    context.previous_pre_exposure = frame.pre_exposure;
    context.previous_auto_exposure = description->auto_exposure != 0;
    context.history_index = 1 - context.history_index;
    return kModelOk;
}

// Answers every recognised record in the chain. Unknown types and records with missing pointers
// are passed over, and the call still returns kModelOk.
std::uint32_t ffxFsr4V07Query(const void*, const ChainHeader* chain) {
    if (chain == nullptr) {
        return kModelBadArgument;
    }
    for (; chain != nullptr; chain = chain->next) {
        if (chain->type == kPhaseCountQueryType) {
            const auto& query = *reinterpret_cast<const PhaseCountQuery*>(chain);
            if (query.result == nullptr) {
                continue;
            }
            if (query.output_width == 0) {
                *query.result = 8;
                continue;
            }
            const float ratio = static_cast<float>(query.render_width) /
                                static_cast<float>(query.output_width);
            const float count = std::ceil(8.0f * ratio * ratio);
            *query.result = static_cast<std::int32_t>(std::clamp(count, 1.0f, 256.0f));
        } else if (chain->type == kJitterOffsetQueryType) {
            const auto& query = *reinterpret_cast<const JitterOffsetQuery*>(chain);
            // A phase count below 1 has no sequence to index.
            if (query.x == nullptr || query.y == nullptr || query.phase_count < 1) {
                continue;
            }
            // In C++ the remainder takes the sign of the dividend, so -1 % 8 is -1 and the
            // negative branch handles it. An index past the end wraps: 9 % 8 gives 1.
            const std::int32_t index = query.index % query.phase_count;
            if (index < 0) {
                *query.x = -0.5f;
                *query.y = -0.5f;
                continue;
            }
            // The sequence starts at 1 because step 0 would give 0 on both axes. Index 0 therefore
            // yields x = 1/2 - 0.5 = 0 and y = 1/3 - 0.5, about -0.167.
            const auto step = static_cast<std::uint32_t>(index) + 1;
            *query.x = RadicalInverse(step, 2) - 0.5f;
            *query.y = RadicalInverse(step, 3) - 0.5f;
        }
    }
    return kModelOk;
}

std::uint32_t ffxFsr4V07Configure(const void*) {
    return kModelOk;
}

// Selects the colour history for 0 and the pre-pass output for 1. The caller's buffer must hold 48
// bytes: the handle goes at offset 0, the description at offset 8 and the rest is zeroed. The
// buffer is filled even if the final check then returns 0.
std::uint32_t ffxFsr4GetDebugResource(ModelContext** pointer, std::uint32_t which, void* out) {
    if (pointer == nullptr || *pointer == nullptr || out == nullptr || which > 1) {
        return 0;
    }
    ModelContext& context = **pointer;
    if (!context.backend_created || !context.ready) {
        return 0;
    }
    const std::uint32_t index = which == 0 ? context.colour_history : context.pre_output;
    const ResourceHandle handle = context.head.table.get_res(&context.head, index);
    const ResourceInfo info = context.head.table.get_res_desc(&context.head, index);
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::memset(bytes, 0, 48);
    std::memcpy(bytes, &handle.handle, sizeof(handle.handle));
    std::memcpy(bytes + 8, &info, sizeof(info));
    return handle.handle != 0 && info.width != 0 && info.height != 0 ? 1 : 0;
}

// Tests the width ratio from the largest threshold down; the result is an index into the preset
// names. Thresholds just under 3, 2 and 1.7 tolerate rounded sizes: 3840 / 1281 is about 2.998 and
// still selects 4. The dynamic flag wins even when the render width is zero.
std::uint32_t ffxFsr4SelectModelPreset(std::uint32_t render_width, std::uint32_t output_width,
                                       std::uint32_t force_dynamic) {
    if (force_dynamic != 0) {
        return 5;
    }
    if (render_width == 0) {
        return 0;
    }
    const float ratio = static_cast<float>(output_width) / static_cast<float>(render_width);
    if (ratio >= 2.99f) {
        return 4;
    }
    if (ratio >= 1.99f) {
        return 3;
    }
    if (ratio >= 1.69f) {
        return 2;
    }
    return ratio >= 1.5f ? 1 : 0;
}

const char* ffxFsr4ModelPresetName(std::uint32_t preset) {
    static constexpr const char* kNames[] = {"native",      "quality",   "balanced",
                                             "performance", "ultraperf", "drs"};
    return preset < std::size(kNames) ? kNames[preset] : "unknown";
}

// Both dimensions must fit a tier, so 2560x1080 and a portrait 1080x1920 both move up to "2160".
// Sizes out of range return null.
const char* ffxFsr4V07SelectAssetTier(std::uint32_t width, std::uint32_t height) {
    if (width < 1 || width > 7680 || height < 1 || height > 4320) {
        return nullptr;
    }
    if (width <= 1920 && height <= 1080) {
        return "1080";
    }
    if (width <= 3840 && height <= 2160) {
        return "2160";
    }
    return "4320";
}

// Checks its arguments before touching the output. If a name is too long it returns false, but the
// set has been filled by then.
bool ffxFsr4V07BuildAssetSet(std::uint32_t preset, std::uint32_t width, std::uint32_t height,
                             AssetSet* out) {
    const char* tier = ffxFsr4V07SelectAssetTier(width, height);
    const char* name = ffxFsr4ModelPresetName(preset);
    if (preset >= 6 || out == nullptr || tier == nullptr || std::strcmp(name, "unknown") == 0) {
        return false;
    }
    *out = AssetSet{};
    out->preset = preset;
    std::snprintf(out->tier, sizeof(out->tier), "%s", tier);
    // snprintf returns the length it needed, not what it stored, so a result of kAssetNameSize or
    // more means the name was cut.
    const auto put = [](int written) {
        return written >= 0 && static_cast<std::uint32_t>(written) < kAssetNameSize;
    };
    bool fits = put(std::snprintf(out->names[0], kAssetNameSize,
                                     "fsr4_model_v07_i8_%s_%s_pre.spv", name, tier));
    // Names follow the schedule's pass numbers. Preset 1 at 1920x1080 gives
    // "fsr4_model_v07_i8_quality_1080_pass3.spv" for pass 3. The initializer and weight files
    // below depend on the preset alone, not on the tier.
    for (std::uint32_t pass = 1; pass <= 12; ++pass) {
        fits &= put(std::snprintf(out->names[pass], kAssetNameSize,
                                        "fsr4_model_v07_i8_%s_%s_pass%u.spv", name, tier, pass));
    }
    fits &= put(std::snprintf(out->names[13], kAssetNameSize,
                                  "fsr4_model_v07_i8_%s_%s_post.spv", name, tier));
    fits &= put(std::snprintf(out->names[kInitializerAsset], kAssetNameSize,
                              "fsr4_model_v07_i8_%s_initializers.bin", name));
    fits &= put(std::snprintf(out->names[kPreWeightsAsset], kAssetNameSize,
                                                "fsr4_model_v07_i8_%s_pre_weights.bin", name));
    std::snprintf(out->names[kRcasAsset], kAssetNameSize, "rcas.spv");
    std::snprintf(out->names[kSpdAsset], kAssetNameSize, "spd_auto_exposure.spv");
    return fits;
}

// The size bands are the same as in ffxFsr4V07SelectAssetTier and should change together with it.
// Zero marks an unsupported size, which makes resource creation fail.
std::uint64_t ffxFsr4GetDot4ScratchSize(std::uint32_t width, std::uint32_t height) {
    if (width < 1 || width > 7680 || height < 1 || height > 4320) {
        return 0;
    }
    if (width <= 1920 && height <= 1080) {
        return 20'880'256;
    }
    if (width <= 3840 && height <= 2160) {
        return 83'232'256;
    }
    return 332'352'256;
}

// Turns an output size into group counts for Pre, the twelve model passes, Post and Sharpen, in
// that order.
bool ffxFsr4BuildDot4Schedule(std::uint32_t width, std::uint32_t height, Dot4Schedule* out) {
    if (out == nullptr || width < 1 || width > 7680 || height < 1 || height > 4320) {
        return false;
    }
    // Rounds up to a multiple of 8, so 1081 becomes 1088 while 1080 stays. The mask keeps 14 bits,
    // which the limit of 7680 never exceeds.
    const std::uint32_t w8 = ((width + 7) & ~7u) & 0x3fff;
    const std::uint32_t h8 = ((height + 7) & ~7u) & 0x3fff;
    // Divisors of each entry: x, then y.
    static constexpr std::uint32_t kDivisors[15][2] = {
        {16, 16},  {128, 2}, {128, 2}, {256, 4}, {256, 4}, {256, 4}, {512, 8}, {512, 8},
        {512, 8}, {64, 64},  {256, 4}, {256, 4}, {128, 2}, {16, 16}, {16, 16},
    };
    *out = Dot4Schedule{.width8 = w8, .height8 = h8, .groups = {}};
    // At 1920x1080, entry 0 needs 120 by 68 groups, as 1080 / 16 is 67.5, and entry 6 needs 4 by
    // 135.
    for (std::uint32_t entry = 0; entry < 15; ++entry) {
        out->groups[entry][0] = DivideUp(w8, kDivisors[entry][0]);
        out->groups[entry][1] = DivideUp(h8, kDivisors[entry][1]);
        out->groups[entry][2] = 1;
    }
    return true;
}

bool ffxFsr4BuildSpdSchedule(std::uint32_t width, std::uint32_t height, SpdSchedule* out) {
    if (out == nullptr || width == 0 || height == 0) {
        return false;
    }
    const std::uint32_t x = DivideUp(width, 64);
    const std::uint32_t y = DivideUp(height, 64);
    // Multiplied in 64 bits because each count can reach 2^26, so the product may not fit the
    // 32-bit field; such sizes are refused.
    const std::uint64_t total = std::uint64_t{x} * y;
    if (total > 0xffffffffull) {
        return false;
    }
    const std::uint32_t side = std::max(width, height);
    // The mip count is the floor of log2 of the longer side, capped at 12. For 1920x1080 bit_width
    // is 11, giving 10 mips, with 30 by 17 groups and a total of 510.
    const std::uint32_t mips = side < 2 ? 0 : std::min<std::uint32_t>(std::bit_width(side) - 1, 12);
    *out = SpdSchedule{.groups = {x, y, 1}, .total = static_cast<std::uint32_t>(total), .mips = mips};
    return true;
}

} // extern "C"
