#pragma once

// What the FSR 4 upscaler asks of the FSR 4.1.1 replay runner: one frame's
// passes recorded into a command buffer, the last failure and a description
// of the model variant in use. The runner installs its maker; until one is
// installed an FSR 4.1.1 frame fails as a missing runner.

#include <memory>
#include <string>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

namespace Vulkan {

class Fsr411Runner {
public:
    struct Image {
        VkImage image;
        VkImageView view;
        u32 width;
        u32 height;
    };

    struct Frame {
        VkCommandBuffer command_buffer;
        Image color;
        Image depth;
        Image motion;
        Image output;
        u32 render_width;
        u32 render_height;
        bool second_model;
        float jitter[2];
        float motion_scale[2];
        float exposure;
        float sharpness;
        bool sharpen;
        bool reset;
        bool auto_exposure;
    };

    virtual ~Fsr411Runner() = default;

    // False when the frame's passes were not recorded; Error() says why.
    virtual bool Record(const Frame& frame) = 0;
    // The last failure, empty after a recorded frame. Every failure the runner
    // reports (a pass or asset that will not load, a resource it cannot make,
    // a size it cannot run) stays until the setting changes.
    virtual std::string Error() const = 0;
    // The model variant and output size in use, e.g. "t1080_m0 output 1920x1080".
    virtual std::string Describe() const = 0;
};

using Fsr411RunnerMaker = std::unique_ptr<Fsr411Runner> (*)(VkPhysicalDevice physical_device,
                                                            VkDevice device,
                                                            const std::string& folder);

// Null removes the maker.
void SetFsr411RunnerMaker(Fsr411RunnerMaker maker);
Fsr411RunnerMaker GetFsr411RunnerMaker();

} // namespace Vulkan
