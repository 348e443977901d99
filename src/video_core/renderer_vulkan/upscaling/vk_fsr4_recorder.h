#pragma once

#include <memory>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

// What the temporal upscaler hands to the FSR 4 upscaler for one frame.
struct Fsr4Image {
    vk::Image image{};
    vk::ImageView view{};
    u32 width = 0;
    u32 height = 0;
};

struct Fsr4Frame {
    vk::CommandBuffer cmdbuf{};
    Fsr4Image color;
    Fsr4Image depth;
    Fsr4Image motion;
    Fsr4Image output;
    u32 render_width = 0;
    u32 render_height = 0;
    s32 preset = 0;
    f32 jitter[2]{};
    f32 frame_time_delta = 0.0f;
    f32 camera_near = 0.0f;
    f32 camera_far = 0.0f;
    f32 vertical_fov = 0.0f;
    f32 sharpness = 0.0f;
    bool sharpen = false;
    bool reset = false;
    bool auto_exposure = false;
};

// The FSR 4 upscaler as the temporal upscaler drives it. The base class is
// the inert form used while no FSR 4 upscaler is installed: it records
// nothing and has nothing to report.
class Fsr4Recorder {
public:
    virtual ~Fsr4Recorder() = default;

    // Records one upscale; false when nothing was recorded.
    virtual bool Record(const Fsr4Frame& /*frame*/) {
        return false;
    }
    // The last failure, empty when the last record succeeded.
    virtual std::string Problem() const {
        return {};
    }
    // A failure that will not go away by itself has happened.
    virtual bool Fatal() const {
        return false;
    }
};

// How the temporal upscaler finds and makes its FSR 4 upscaler; an empty
// entry answers "no model files" and makes the inert recorder.
struct Fsr4Makers {
    bool (*assets_present)() = nullptr;
    std::unique_ptr<Fsr4Recorder> (*make)(const Instance&, Scheduler&) = nullptr;
};

inline Fsr4Makers& Fsr4() {
    static Fsr4Makers makers;
    return makers;
}

} // namespace Vulkan
