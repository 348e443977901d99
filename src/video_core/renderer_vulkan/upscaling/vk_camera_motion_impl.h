#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"

namespace VideoCore {
class Buffer;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;

// The camera yaw offered to the game host, in degrees, and the steady-clock
// second it was taken at (0 before the first). Written on the recording
// thread, read on any host thread: the time is stored last and read first.
extern std::atomic<float> shown_camera_yaw;
extern std::atomic<double> shown_camera_time;

namespace CameraMath {

using Vec4 = std::array<float, 4>;
using Rows = std::array<Vec4, 3>;

// The push constants of both camera-motion passes.
struct Constants {
    Rows reproject;
    Vec4 proj;
    Vec4 prev_proj;
    std::array<float, 2> size;
    std::array<float, 2> jitter;
    std::array<float, 2> previous_jitter;
    u32 mode;
};
static_assert(sizeof(Constants) == 108);
static_assert(offsetof(Constants, proj) == 48 && offsetof(Constants, prev_proj) == 64);
static_assert(offsetof(Constants, size) == 80 && offsetof(Constants, jitter) == 88);
static_assert(offsetof(Constants, previous_jitter) == 96 && offsetof(Constants, mode) == 104);

// `first` after `second`, two affine maps of three rows each: row i is
// sum over k of first[i][k] * second[k], plus first[i][3] in the last column.
Rows Compose(const Rows& first, const Rows& second);

// The velocity pass's reprojection: rows 0, 1 and 3 of its projection P
// (floats 40..55) after its affine transform M (floats 12..23).
Rows VelocityReprojection(const float* block);

// The velocity-pass pixel-shader hashes of QUARN_VELOCITY_PS: hexadecimal
// numbers joined by commas, each cut to its low 32 bits.
std::vector<u64> ParseShaderHashes(const char* text);

// Both halves of a packed jitter (x in the low half).
std::array<float, 2> Unpack(u64 jitter);

} // namespace CameraMath

// The camera's motion on the device: recognises the game's camera block or
// takes the velocity pass's reprojection, records the motion pass for the
// temporal upscaler, offers the yaw to the game host, and draws the debug
// overlay (QUARN_DEBUG_MOTION) over the displayed frame. Every call comes
// from the thread that records the frame.
class CameraMotionImpl final : public CameraMotion {
public:
    CameraMotionImpl(const Instance& instance, Scheduler& scheduler,
                     VideoCore::TextureCache& texture_cache, Runtime& runtime);
    ~CameraMotionImpl() override;

    CameraMotionImpl(const CameraMotionImpl&) = delete;
    CameraMotionImpl& operator=(const CameraMotionImpl&) = delete;

    void OnGBufferPass(Common::SlotId depth) override;
    bool IsVelocityShader(u64 hash) const override;
    void OnVelocityConstants(const float* constants, u32 count) override;
    void OnConstants(const CameraBlock& block) override;
    void OnDisplayPass(Common::SlotId display) override;

    float VerticalFov() const override;
    float Near() const override;
    TaaDepthTerms TaaDepthParameters() const override;
    vk::ImageView ObjectMotionView() const override;
    vk::Image ObjectMotionImage(u32 width, u32 height) const override;
    void RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion, u32 width,
                      u32 height) override;
    void RecordVelocity(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion,
                        u32 width, u32 height, bool allow_object_motion) override;

    const std::vector<u64>& VelocityShaders() const {
        return velocity_shaders;
    }

    // The largest frame the overlay draws over: its buffers hold one word per
    // pixel of this many.
    static constexpr u32 kOverlayMaxWidth = 3840;
    static constexpr u32 kOverlayMaxHeight = 2160;

private:
    struct Pass {
        vk::UniqueDescriptorSetLayout set_layout;
        vk::UniquePipelineLayout layout;
        vk::UniquePipeline pipeline;
    };

    void BuildMotionPass();
    void BuildOverlay();
    Pass BuildPass(std::span<const vk::DescriptorSetLayoutBinding> bindings,
                   std::span<const u32> code);
    CameraMath::Constants CameraConstants(u32 width, u32 height, u32 mode) const;
    void Dispatch(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView motion,
                  vk::ImageView object, const CameraMath::Constants& constants, u32 width,
                  u32 height);
    bool UseVelocityTerms() const;
    void Overlay(Common::SlotId display);

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;

    bool debug_overlay = false;
    bool enabled = false;
    Pass motion_pass;

    CameraMath::Rows view{};
    CameraMath::Rows inverse_view{};
    CameraMath::Vec4 proj{};
    CameraMath::Rows previous_view{};
    CameraMath::Rows previous_inverse_view{};
    CameraMath::Vec4 prev_proj{};
    bool frame_seen = false;

    std::vector<u64> velocity_shaders;
    CameraMath::Rows velocity_reproject{};
    CameraMath::Vec4 velocity_proj{};
    std::array<float, 2> velocity_depth{};

    Pass overlay_pass;
    std::array<std::unique_ptr<VideoCore::Buffer>, 2> overlay_frames;
    u32 overlay_frame_index = 0;
};

} // namespace Vulkan
