/*
 * Follows the game's camera from frame to frame and records the compute dispatches that write
 * motion vectors from depth. The G-buffer, constants and velocity hooks collect state during a
 * frame, and OnDisplayPass closes it by clearing what must not carry over. Two sources feed the
 * dispatch: a camera block, paired with the one before it, and the constants of a velocity pass
 * whose shaders are listed in the environment. The getters for field of view, near plane and depth
 * terms choose between the same two. The camera's yaw is also published through a pair of atomics
 * for the C function at the end.
 */
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion_impl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "camera_motion_shaders/camera_motion_comp.h"
#include "shader_recompiler/motion_vectors.h"
#include "shim/quarngpu.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/upscaling/vk_motion.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

// The yaw is stored first and the time after it with release order. A reader that loads the time
// with acquire order therefore sees that yaw or a newer one, and a time of 0.0 means none has been
// stored yet.
std::atomic<float> shown_camera_yaw{0.0f};
std::atomic<double> shown_camera_time{0.0};

namespace {

constexpr float kDegrees = 57.29578f;
// Fifteen rows of four floats. OnVelocityConstants reads up to index 58, so a shorter block is
// ignored.
constexpr u32 kVelocityBlockFloats = 60;

// The steady clock does not jump when the system time is set, so differences between two readings
// can serve as ages.
double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool StartsWithOne(const char* value) {
    return value != nullptr && value[0] == '1';
}

// Copies three rows of four floats; the block must reach at least twelve floats past first.
CameraMath::Rows RowsAt(const float* block, u32 first) {
    CameraMath::Rows rows;
    std::memcpy(rows.data(), block + first, sizeof(rows));
    return rows;
}

} // namespace

namespace CameraMath {

// Multiplies two 3x4 transforms whose fourth row is taken as 0 0 0 1. The result applies second,
// then first.
Rows Compose(const Rows& first, const Rows& second) {
    Rows out{};
    for (u32 i = 0; i < 3; ++i) {
        for (u32 j = 0; j < 4; ++j) {
            for (u32 k = 0; k < 3; ++k) {
                out[i][j] += first[i][k] * second[k][j];
            }
        }
        // The implied 1 in the missing row brings in the translation of first. Moving by 2 and
        // then by 5 along x gives 1 * 2 + 5 = 7.
        out[i][3] += first[i][3];
    }
    return out;
}

// Does the same product as Compose, but its left rows are not contiguous: they start at 40, 44 and
// 52, and floats 48 to 51 are skipped. The block has to hold at least 56 floats.
Rows VelocityReprojection(const float* block) {
    const Rows m = RowsAt(block, 12);
    const std::array<const float*, 3> projection_rows{block + 40, block + 44, block + 52};
    Rows out{};
    for (u32 i = 0; i < 3; ++i) {
        const float* r = projection_rows[i];
        for (u32 j = 0; j < 4; ++j) {
            out[i][j] = r[0] * m[0][j] + r[1] * m[1][j] + r[2] * m[2][j];
        }
        out[i][3] += r[3];
    }
    return out;
}

// Reads comma-separated hexadecimal numbers, with or without 0x, and stops at the first piece that
// is not one: "A,,B" yields only A. Null yields an empty list.
std::vector<u64> ParseShaderHashes(const char* text) {
    std::vector<u64> hashes;
    if (text == nullptr) {
        return hashes;
    }
    const char* cursor = text;
    while (*cursor != '\0') {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(cursor, &end, 16);
        if (end == cursor) {
            break;
        }
        // Only the low 32 bits are kept, the same part that IsVelocityShader compares.
        hashes.push_back(value & 0xFFFFFFFFull);
        cursor = end;
        if (*cursor == ',') {
            ++cursor;
        }
    }
    return hashes;
}

// Reinterprets the bits of two floats packed into one integer, the low half first:
// 0x3F8000003F000000 becomes {0.5, 1.0}.
std::array<float, 2> Unpack(u64 jitter) {
    std::array<float, 2> out;
    const std::array<u32, 2> halves{static_cast<u32>(jitter), static_cast<u32>(jitter >> 32)};
    std::memcpy(out.data(), halves.data(), sizeof(out));
    return out;
}

} // namespace CameraMath

CameraMotionImpl::CameraMotionImpl(const Instance& instance_, Scheduler& scheduler_,
                                   VideoCore::TextureCache& texture_cache_, Runtime& runtime_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_},
      runtime{runtime_} {
    scene_width = 1920;
    scene_height = 1080;
    debug_overlay = StartsWithOne(std::getenv("QUARN_DEBUG_MOTION"));
    const char* upscaler = std::getenv("QUARN_UPSCALER");
    // An unset variable leaves upscaling on; only the exact value "none" turns it off.
    enabled = upscaler == nullptr || std::strcmp(upscaler, "none") != 0;
    active = debug_overlay || enabled;

    velocity_shaders = CameraMath::ParseShaderHashes(std::getenv("QUARN_VELOCITY_PS"));
    follows_velocity_pass = enabled && !velocity_shaders.empty();

    if (const char* size = std::getenv("QUARN_SCENE_SIZE")) {
        unsigned width = 0;
        unsigned height = 0;
        // Both numbers must parse and be nonzero. Something like "1280x" converts one value only,
        // so the 1920x1080 default stays.
        if (std::sscanf(size, "%ux%u", &width, &height) == 2 && width != 0 && height != 0) {
            scene_width = width;
            scene_height = height;
        }
    }

    if (follows_velocity_pass) {
        std::printf("Camera motion: from the game's velocity pass (%zu shaders), scene %ux%u\n",
                    velocity_shaders.size(), scene_width, scene_height);
        const char* character = std::getenv("QUARN_CHARACTER_MOTION");
        // On unless the value begins with 0, the reverse of StartsWithOne, where unset means off.
        const bool character_motion = character == nullptr || character[0] != '0';
        Shader::MotionVectors::stencil_gate.store(character_motion, std::memory_order_relaxed);
        std::printf("Camera motion: character motion vectors %s\n",
                    character_motion ? "on" : "off (QUARN_CHARACTER_MOTION=0)");
    }
    // Without an upscaler motion_pass stays empty, so the Record methods, which bind it through
    // Dispatch, depend on enabled.
    if (enabled) {
        BuildMotionPass();
    }
    if (debug_overlay) {
        BuildOverlay();
    }
}

CameraMotionImpl::~CameraMotionImpl() = default;

CameraMotionImpl::Pass CameraMotionImpl::BuildPass(
    std::span<const vk::DescriptorSetLayoutBinding> bindings, std::span<const u32> code) {
    const vk::Device device = instance.GetDevice();
    Pass pass;
    pass.set_layout = Check<"create the camera motion descriptor set layout">(
        device.createDescriptorSetLayoutUnique(vk::DescriptorSetLayoutCreateInfo{
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<u32>(bindings.size()),
            .pBindings = bindings.data(),
        }));
    const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0,
                                      sizeof(CameraMath::Constants)};
    const vk::DescriptorSetLayout set_layout = *pass.set_layout;
    pass.layout = Check<"create the camera motion pipeline layout">(
        device.createPipelineLayoutUnique(vk::PipelineLayoutCreateInfo{
            .setLayoutCount = 1,
            .pSetLayouts = &set_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &range,
        }));
    const vk::ShaderModule module = CompileSPV(code, device);
    const vk::ComputePipelineCreateInfo pipeline_info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = *pass.layout,
    };
    pass.pipeline = Check<"create the camera motion pipeline">(
        device.createComputePipelineUnique({}, pipeline_info));
    // Vulkan needs the shader module only while the pipeline is being created.
    device.destroyShaderModule(module);
    return pass;
}

// Binding numbers and types must agree with the arrays in Dispatch: 0 is depth, 1 the motion
// output and 2 the object motion.
void CameraMotionImpl::BuildMotionPass() {
    constexpr auto kCompute = vk::ShaderStageFlagBits::eCompute;
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1, kCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1, kCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eSampledImage, 1, kCompute},
    };
    motion_pass = BuildPass(bindings, Shaders::kCameraMotionComp);
}

// OnDisplayPass clears scene_depth at the end of the frame, while gbuffer_depth keeps the last
// target.
void CameraMotionImpl::OnGBufferPass(Common::SlotId depth) {
    gbuffer_depth = depth;
    scene_depth = depth;
}

bool CameraMotionImpl::IsVelocityShader(u64 hash) const {
    const u64 low = hash & 0xFFFFFFFFull;
    for (const u64 listed : velocity_shaders) {
        if (listed == low) {
            return true;
        }
    }
    return false;
}

// Recognises the camera block by its contents: c[0] is exactly 3000, c[1] is its reciprocal to
// within a thousandth, and the size is at least 64 each way. The first match in a frame wins. The
// block must hold at least 192 floats, as the inverse view is read from 180.
void CameraMotionImpl::OnConstants(const CameraBlock& c) {
    const bool markers = c[0] == 3000.0f && std::abs(c[1] * 3000.0f - 1.0f) <= 0.001f;
    // Written as a negated >= so that a NaN size is refused too.
    if (!markers || !(c[4] >= 64.0f) || !(c[5] >= 64.0f) || frame_seen) {
        return;
    }
    // The current camera has to move into the previous slots before it is overwritten, or both
    // would describe the same frame.
    previous_valid = camera_valid;
    previous_view = view;
    previous_inverse_view = inverse_view;
    prev_proj = proj;

    view = RowsAt(c.data(), 8);
    inverse_view = RowsAt(c.data(), 180);
    // Entries 0, 5, 10 and 11 of the sixteen floats from 52: the x and y scales and the two depth
    // terms.
    proj = {c[52], c[57], c[62], c[63]};
    // A zero scale marks the camera unusable.
    camera_valid = c[52] != 0.0f && c[57] != 0.0f;

    const u32 width = static_cast<u32>(c[4]);
    const u32 height = static_cast<u32>(c[5]);
    if (width != render_width || height != render_height) {
        std::printf("Camera motion: scene render size %ux%u\n", width, height);
        render_width = width;
        render_height = height;
    }
    frame_seen = true;
}

void CameraMotionImpl::OnVelocityConstants(const float* p, u32 count) {
    if (count < kVelocityBlockFloats) {
        return;
    }
    velocity_reproject = CameraMath::VelocityReprojection(p);
    velocity_proj = {p[0], p[1], p[2], p[3]};
    velocity_depth = {p[8], p[9]};
    bool finite = true;
    for (const CameraMath::Vec4& row : velocity_reproject) {
        for (const float value : row) {
            finite = finite && std::isfinite(value);
        }
    }
    // p[9] is a depth term that Near divides. The flag lasts until OnDisplayPass clears it, so a
    // block never serves a later frame.
    velocity_valid = p[9] != 0.0f && finite;

    // Indexes 14, 18 and 22 are the third column of the rows that start at 12. Yaw is the angle of
    // two of them, so equal positive values give 45 degrees; both zero have no direction and are
    // not published.
    const float y = p[14];
    const float x = p[22];
    if (std::isfinite(y) && std::isfinite(x) && (y != 0.0f || x != 0.0f)) {
        shown_camera_yaw.store(std::atan2(y, x) * kDegrees, std::memory_order_relaxed);
        shown_camera_time.store(SteadySeconds(), std::memory_order_release);
    }
    static const bool camera_log = std::getenv("QUARN_CAMERA_LOG") != nullptr;
    if (camera_log) {
        const float length = std::sqrt(p[22] * p[22] + p[14] * p[14] + p[18] * p[18]);
        // Rounding can carry the quotient just past 1, where asin would return NaN.
        const float pitch = std::asin(std::clamp(p[18] / length, -1.0f, 1.0f)) * kDegrees;
        std::printf("Camera: t=%.4f yaw=%.3f pitch=%.3f\n", SteadySeconds(),
                    std::atan2(p[14], p[22]) * kDegrees, pitch);
    }
    static bool stencil_offset_noted = false;
    if (!stencil_offset_noted && (p[56] != 0.0f || p[57] != 0.0f || p[58] != 0.0f)) {
        stencil_offset_noted = true;
        std::printf("Camera motion: the velocity pass moves stencil-marked pixels by (%g, %g, "
                    "%g); not reproduced\n",
                    p[56], p[57], p[58]);
    }
}

// Closes the frame. The overlay has to run first because it needs the scene depth that is dropped
// below.
void CameraMotionImpl::OnDisplayPass(Common::SlotId display) {
    display_target = display;
    if (display && debug_overlay && scene_depth && camera_valid && previous_valid) {
        Overlay(display);
    }
    // A frame without camera constants breaks the chain. The next camera then finds no valid
    // predecessor, and it takes two matched frames in a row before previous_valid is true again.
    if (!frame_seen) {
        previous_valid = false;
        camera_valid = false;
    }
    frame_seen = false;
    scene_depth = {};
    velocity_valid = false;
}

bool CameraMotionImpl::UseVelocityTerms() const {
    return follows_velocity_pass && velocity_valid;
}

// Returns radians. The velocity term is twice the tangent of the half angle, while proj[1] is the
// reciprocal of that tangent: 2 in the first and 1 in the second both give 2 * atan(1), or 90
// degrees. With neither available the answer is 1.
float CameraMotionImpl::VerticalFov() const {
    if (UseVelocityTerms() && velocity_proj[1] != 0.0f) {
        return 2.0f * std::atan(std::abs(velocity_proj[1]) * 0.5f);
    }
    if (proj[1] == 0.0f) {
        return 1.0f;
    }
    return 2.0f * std::atan(1.0f / proj[1]);
}

// Takes the ratio of the two depth terms: proj[2] = -1 and proj[3] = 0.1 give 0.1, which is also
// the fallback when proj[2] is zero.
float CameraMotionImpl::Near() const {
    if (UseVelocityTerms() && velocity_depth[0] != 0.0f) {
        return std::abs(velocity_depth[1] / velocity_depth[0]);
    }
    if (proj[2] == 0.0f) {
        return 0.1f;
    }
    return -proj[3] / proj[2];
}

// When the velocity pass is followed but has no usable block, the default terms are returned; the
// camera block is not used in its place.
TaaDepthTerms CameraMotionImpl::TaaDepthParameters() const {
    TaaDepthTerms terms;
    if (follows_velocity_pass) {
        if (velocity_valid && velocity_proj[0] != 0.0f && velocity_proj[1] != 0.0f) {
            // Converts the velocity terms to the reciprocal form of proj: a y term of -2 becomes a
            // scale of 1. The block supplies one projection, so it stands for both frames.
            terms.current = {2.0f / velocity_proj[0], -2.0f / velocity_proj[1], velocity_depth[0],
                             velocity_depth[1]};
            terms.previous = terms.current;
            terms.depth_row = velocity_reproject[2];
        }
        return terms;
    }
    terms.current = proj;
    terms.previous = prev_proj;
    terms.depth_row = CameraMath::Compose(previous_view, inverse_view)[2];
    return terms;
}

vk::ImageView CameraMotionImpl::ObjectMotionView() const {
    return object_motion != nullptr && object_motion->enabled ? object_motion->motion_view
                                                              : vk::ImageView{};
}

// Stricter than ObjectMotionView: the image must have been attached this frame and match the
// requested size exactly, otherwise a null handle comes back.
vk::Image CameraMotionImpl::ObjectMotionImage(u32 width, u32 height) const {
    if (object_motion == nullptr || !object_motion->enabled ||
        !object_motion->attached_this_frame || object_motion->image_width != width ||
        object_motion->image_height != height) {
        return {};
    }
    return object_motion->motion_image;
}

CameraMath::Constants CameraMotionImpl::CameraConstants(u32 width, u32 height, u32 mode) const {
    return CameraMath::Constants{
        .reproject = CameraMath::Compose(previous_view, inverse_view),
        .proj = proj,
        .prev_proj = prev_proj,
        .size = {static_cast<float>(width), static_cast<float>(height)},
        .jitter = CameraMath::Unpack(jitter),
        .previous_jitter = CameraMath::Unpack(previous_jitter),
        .mode = mode,
    };
}

// Mode 1 uses object motion and mode 0 does without it. A view that is readable but not valid is
// still bound, with mode 0.
void CameraMotionImpl::RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth,
                                    vk::ImageView motion, u32 width, u32 height) {
    vk::ImageView object = depth;
    u32 mode = 0;
    if (object_motion != nullptr && object_motion->enabled) {
        bool valid = false;
        const vk::ImageView read = object_motion->PrepareRead(cmd, width, height, valid);
        // Without a view to read there is nothing to bind in its place but
        // the depth, which mode 0 never reads.
        if (read) {
            object = read;
            mode = valid ? 1 : 0;
        }
    }
    Dispatch(cmd, depth, motion, object, CameraConstants(width, height, mode), width, height);
}

// Chooses mode 4 when velocity terms and object motion are both usable, 2 with velocity terms
// alone and 3 without them. Object motion also needs the caller's consent and the stencil gate set
// in the constructor.
void CameraMotionImpl::RecordVelocity(vk::CommandBuffer cmd, vk::ImageView depth,
                                      vk::ImageView motion, u32 width, u32 height,
                                      bool allow_object_motion) {
    vk::ImageView object = depth;
    bool bound = false;
    if (allow_object_motion && velocity_valid &&
        Shader::MotionVectors::stencil_gate.load(std::memory_order_relaxed) &&
        object_motion != nullptr && object_motion->enabled) {
        bool valid = false;
        const vk::ImageView read = object_motion->PrepareRead(cmd, width, height, valid);
        if (valid && read) {
            object = read;
            bound = true;
        }
    }
    const u32 mode = bound ? 4 : (velocity_valid ? 2 : 3);
    CameraMath::Constants constants = CameraConstants(width, height, mode);
    // Size and jitter stay as CameraConstants set them. These three fields are replaced, and
    // prev_proj now carries the two depth terms, so its meaning depends on the mode.
    constants.reproject = velocity_reproject;
    constants.proj = velocity_proj;
    constants.prev_proj = {velocity_depth[0], velocity_depth[1], 0.0f, 0.0f};
    Dispatch(cmd, depth, motion, object, constants, width, height);
}

// Expects the three views in the general layout and records no barrier itself. Descriptors and
// constants are copied into the command buffer, so the local arrays may go out of scope
// afterwards.
void CameraMotionImpl::Dispatch(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion,
                                vk::ImageView object, const CameraMath::Constants& constants,
                                u32 width, u32 height) {
    const std::array images{
        vk::DescriptorImageInfo{{}, depth, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, motion, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, object, vk::ImageLayout::eGeneral},
    };
    const std::array types{vk::DescriptorType::eSampledImage, vk::DescriptorType::eStorageImage,
                           vk::DescriptorType::eSampledImage};
    std::array<vk::WriteDescriptorSet, 3> writes;
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = vk::WriteDescriptorSet{
            .dstBinding = i,
            .descriptorCount = 1,
            .descriptorType = types[i],
            .pImageInfo = &images[i],
        };
    }
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *motion_pass.pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *motion_pass.layout, 0, writes);
    cmd.pushConstants(*motion_pass.layout, vk::ShaderStageFlagBits::eCompute, 0,
                      sizeof(constants), &constants);
    // Rounds up to whole groups of 8 by 8 pixels, so a width of 1921 takes 241 groups and the last
    // column is not lost.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

} // namespace Vulkan

// Returns 0 and leaves both outputs untouched until a yaw has been published. After that both
// pointers are written without a null check, and age is in seconds.
extern "C" int quarngpu_camera_yaw(float* yaw, double* age) {
    const double taken = Vulkan::shown_camera_time.load(std::memory_order_acquire);
    if (taken == 0.0) {
        return 0;
    }
    *yaw = Vulkan::shown_camera_yaw.load(std::memory_order_relaxed);
    *age = Vulkan::SteadySeconds() - taken;
    return 1;
}
