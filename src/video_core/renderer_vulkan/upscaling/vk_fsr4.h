#pragma once

// The FSR 4 upscaler of the temporal upscaler: with the `upscaler` setting 2
// it runs the v07 INT8 model through the FSR 4 layer from model files on
// disk; with 3 it hands the frame to the FSR 4.1.1 runner. One problem text
// and a fatal flag tell the caller whether to fall back to FSR 3.1.

#include <memory>

#include <vulkan/vulkan.hpp>

#include "common/types.h"

namespace Fsr4 {
struct DeviceCaps;
}

namespace Vulkan {

class Instance;
class Scheduler;

class Fsr4Upscaler {
public:
    struct Image {
        vk::Image image;
        vk::ImageView view;
        u32 width;
        u32 height;
    };

    struct Frame {
        vk::CommandBuffer command_buffer;
        Image color;  // jittered scene colour at render size (rgba16f)
        Image depth;  // at render size (r32f)
        Image motion; // motion vectors in pixels at render size (rg16f)
        Image output; // upscaled result at output size (rgba16f), written
        u32 render_width;
        u32 render_height;
        s32 preset;
        float jitter[2];
        float frame_time_delta; // milliseconds
        float camera_near;
        float camera_far;
        float vertical_fov;
        float sharpness;
        bool sharpen;
        bool reset;
        bool auto_exposure;
    };

    Fsr4Upscaler(const Instance& instance, Scheduler& scheduler);
    ~Fsr4Upscaler();
    Fsr4Upscaler(const Fsr4Upscaler&) = delete;
    Fsr4Upscaler& operator=(const Fsr4Upscaler&) = delete;

    // Whether the model folder holds the native 1080 pre pass.
    static bool AssetsPresent();

    // Records one upscale into the frame's command buffer; false when nothing
    // was recorded.
    bool Record(const Frame& frame);
    // The last failure, null after a recorded frame.
    const char* Problem() const;
    // A failure that will not go away by itself has happened.
    bool Fatal() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// What the instance enabled of FSR 4's needs (the stand-in record when a test
// set one): the record the upscaler decides on before each frame.
Fsr4::DeviceCaps Fsr4DeviceCaps(const Instance& instance);

} // namespace Vulkan
