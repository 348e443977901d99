// The FSR 4.1.1 runner: replays the machine-learning upscaler's 29 compute
// passes from SPIR-V and network data read at run time, binding each pass's
// resources by name and dispatching the passes in a fixed order.

#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Fsr411 {

inline constexpr std::array<std::string_view, 29> kPasses = {
    "spd",        "prepass",     "pass0_post",  "pass1",       "pass1_post",  "pass2",
    "pass2_post", "pass3",       "pass3_post",  "pass4",       "pass4_post",  "pass5",
    "pass5_post", "pass6",       "pass6_post",  "pass7",       "pass7_post",  "pass8",
    "pass8_post", "pass9",       "pass9_post",  "pass10",      "pass10_post", "pass11",
    "pass11_post", "pass12",     "pass12_post", "postpass",    "rcas",
};

// Down-scaling level of the network's passes by the number in their name.
inline constexpr std::array<u32, 16> kRunLevel = {1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 1};
inline constexpr std::array<u32, 16> kPostLevel = {1, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1};
// Per tensor-size record: the shift of the aligned output size.
inline constexpr std::array<u32, 17> kShift = {1, 0, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0};

inline constexpr u64 kInitializerSize = 131072;
inline constexpr u64 kScratchSize1080 = 20880256;
inline constexpr u64 kScratchSize2160 = 83232256;

struct Binding {
    u32 binding = 0;
    u32 descriptor_type = 0; // a VkDescriptorType
    std::string name;

    bool operator==(const Binding&) const = default;
};

// What a pass's SPIR-V says about its entry point and resources.
struct Reflection {
    std::string entry_point = "main";
    std::array<u32, 3> workgroup_size{1, 1, 1};
    std::vector<Binding> bindings;
};

// Walks the module's instructions (header included). Null when the module is
// malformed: an instruction of no words or running past the end, one too short
// for the operands read, an id at or above the header's bound, or a literal
// string without its terminator.
std::optional<Reflection> Reflect(std::span<const u32> words);

// The asset folder: QUARN_FSR411_DIR when set and not empty, else "fsr4_411".
std::string AssetFolder();

// The whole file; null when it cannot be read.
std::optional<std::vector<u8>> ReadFile(const std::string& path);

struct Image {
    vk::Image image;
    vk::ImageView view;
    u32 width = 0;
    u32 height = 0;
};

struct Frame {
    vk::CommandBuffer cmd;
    Image color;
    Image depth;
    Image motion;
    Image output;
    u32 render_width = 0;
    u32 render_height = 0;
    bool second_model = false;
    std::array<float, 2> jitter{};
    std::array<float, 2> motion_scale{1.0f, 1.0f};
    float exposure = 0.0f;
    float sharpness = 0.0f;
    bool sharpen = false;
    bool reset = false;
    bool auto_exposure = false;
    // The scheduler tick at which this frame's commands complete; re-creation
    // waits for the newest one recorded before it destroys anything.
    u64 tick = 0;
};

// Blocks until the GPU has completed the given tick.
using TickWait = std::function<void(u64 tick)>;

class Upscaler {
public:
    // Without a tick wait, re-creation waits for the whole device instead.
    Upscaler(vk::PhysicalDevice physical_device, vk::Device device, std::string folder,
             TickWait wait_tick = {});
    ~Upscaler();

    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    bool Record(const Frame& frame);
    const std::string& Error() const;
    // The last failure cannot go away by itself on a later frame (assets,
    // device or size): the caller should fall back rather than retry.
    bool Fatal() const;
    std::string Describe() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Fsr411
