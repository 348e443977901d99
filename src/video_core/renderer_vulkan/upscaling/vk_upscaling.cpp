/*
 * Connects the concrete upscaling and motion classes to the rest of the renderer through function
 * pointers, so that callers see only the abstract interfaces. InstallUpscaling stores the makers
 * in process-wide tables, and the rasterizer later calls them with an UpscalingContext that gains
 * one pointer for each part already made. Two adapters form a chain: the temporal upscaler records
 * through Fsr4Recorder, and the FSR 4 upscaler in turn records through Fsr411Runner. Each adapter
 * owns its upscaler by value, copies the frame description field by field and passes the result
 * back unchanged.
 */
#include "video_core/renderer_vulkan/upscaling/vk_upscaling.h"

#include <memory>

#include "video_core/renderer_vulkan/upscaling/vk_camera_motion_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr411.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr411_runner.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_recorder.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling_parts.h"

namespace Vulkan {

namespace {

std::unique_ptr<SceneTargets> MakeSceneTargets(const UpscalingContext& context) {
    return std::make_unique<SceneTargetsImpl>(context.instance, context.scheduler,
                                              context.runtime, context.textures);
}

std::unique_ptr<ObjectMotion> MakeObjectMotion(const UpscalingContext& context) {
    return std::make_unique<ObjectMotionImpl>(context.instance, context.scheduler);
}

std::unique_ptr<CameraMotion> MakeCameraMotion(const UpscalingContext& context) {
    auto camera = std::make_unique<CameraMotionImpl>(context.instance, context.scheduler,
                                                     context.textures, context.runtime);
    // This is a borrowed pointer to the part made just before this one. It stays null when no
    // object motion was made, and the object motion must outlive the camera motion that refers to
    // it.
    camera->object_motion = context.object_motion;
    return camera;
}

// The FSR 4 upscaler's view of the FSR 4.1.1 replay runner.
class Fsr411RunnerAdapter final : public Fsr411Runner {
public:
    Fsr411RunnerAdapter(VkPhysicalDevice physical_device, VkDevice device,
                        const std::string& folder)
        : upscaler{vk::PhysicalDevice{physical_device}, vk::Device{device}, folder} {}

    // Rewraps the raw Vulkan handles of the frame in their C++ wrapper types. The wrappers own
    // nothing, so no handle is destroyed when the temporary frame goes away. The designated
    // initializers must keep the order in which Fsr411::Frame declares its fields, or the code
    // does not compile.
    bool Record(const Frame& frame) override {
        const auto image = [](const Image& from) {
            return Fsr411::Image{.image = vk::Image{from.image},
                                 .view = vk::ImageView{from.view},
                                 .width = from.width,
                                 .height = from.height};
        };
        return upscaler.Record(Fsr411::Frame{
            .cmd = vk::CommandBuffer{frame.command_buffer},
            .color = image(frame.color),
            .depth = image(frame.depth),
            .motion = image(frame.motion),
            .output = image(frame.output),
            .render_width = frame.render_width,
            .render_height = frame.render_height,
            .second_model = frame.second_model,
            .jitter = {frame.jitter[0], frame.jitter[1]},
            .motion_scale = {frame.motion_scale[0], frame.motion_scale[1]},
            .exposure = frame.exposure,
            .sharpness = frame.sharpness,
            .sharpen = frame.sharpen,
            .reset = frame.reset,
            .auto_exposure = frame.auto_exposure,
        });
    }
    std::string Error() const override {
        return upscaler.Error();
    }
    std::string Describe() const override {
        return upscaler.Describe();
    }

private:
    Fsr411::Upscaler upscaler;
};

// Has exactly the signature that SetFsr411RunnerMaker is given below. The caller receives sole
// ownership, and the upscaler inside the adapter is constructed at this point.
std::unique_ptr<Fsr411Runner> MakeFsr411Runner(VkPhysicalDevice physical_device, VkDevice device,
                                               const std::string& folder) {
    return std::make_unique<Fsr411RunnerAdapter>(physical_device, device, folder);
}

// The temporal upscaler's view of the FSR 4 upscaler.
class Fsr4RecorderAdapter final : public Fsr4Recorder {
public:
    Fsr4RecorderAdapter(const Instance& instance, Scheduler& scheduler)
        : upscaler{instance, scheduler} {}

    bool Record(const Fsr4Frame& frame) override {
        // The four values are matched by position here, not by name as in the frame below, so a
        // change to the field order of Fsr4Upscaler::Image must be carried over to this line.
        const auto image = [](const Fsr4Image& from) {
            return Fsr4Upscaler::Image{from.image, from.view, from.width, from.height};
        };
        return upscaler.Record(Fsr4Upscaler::Frame{
            .command_buffer = frame.cmdbuf,
            .color = image(frame.color),
            .depth = image(frame.depth),
            .motion = image(frame.motion),
            .output = image(frame.output),
            .render_width = frame.render_width,
            .render_height = frame.render_height,
            .preset = frame.preset,
            .jitter = {frame.jitter[0], frame.jitter[1]},
            .frame_time_delta = frame.frame_time_delta,
            .camera_near = frame.camera_near,
            .camera_far = frame.camera_far,
            .vertical_fov = frame.vertical_fov,
            .sharpness = frame.sharpness,
            .sharpen = frame.sharpen,
            .reset = frame.reset,
            .auto_exposure = frame.auto_exposure,
        });
    }
    std::string Problem() const override {
        // The upscaler reports "no problem" as a null pointer, and building a std::string from
        // null is undefined behaviour. Null therefore becomes an empty string, which is how
        // callers of this interface recognise that nothing is wrong.
        const char* problem = upscaler.Problem();
        return problem != nullptr ? problem : "";
    }
    bool Fatal() const override {
        return upscaler.Fatal();
    }

private:
    Fsr4Upscaler upscaler;
};

std::unique_ptr<Fsr4Recorder> MakeFsr4Recorder(const Instance& instance, Scheduler& scheduler) {
    return std::make_unique<Fsr4RecorderAdapter>(instance, scheduler);
}

// The upscaler draws the scene through the scene targets' proxies; without
// them the rasterizer keeps its inert stand-in.
std::unique_ptr<TemporalUpscaler> MakeTemporalUpscaler(const UpscalingContext& context) {
    // Both parts are dereferenced into references below, so both must exist. Because the context
    // is filled in making order, this maker has to run after those of the scene targets and the
    // camera motion.
    if (context.scene_targets == nullptr || context.camera_motion == nullptr) {
        return nullptr;
    }
    return std::make_unique<TemporalUpscalerImpl>(context.instance, context.scheduler,
                                                  context.textures, context.runtime,
                                                  *context.camera_motion, *context.scene_targets);
}

} // namespace

// Only stores function pointers; nothing is built until a maker is called. A rasterizer built
// before this call would find the makers null, while calling it again just stores the same
// pointers.
void InstallUpscaling() {
    UpscalingMakers& makers = Upscaling();
    makers.scene_targets = MakeSceneTargets;
    makers.object_motion = MakeObjectMotion;
    makers.camera_motion = MakeCameraMotion;
    makers.temporal_upscaler = MakeTemporalUpscaler;
    SetFsr411RunnerMaker(MakeFsr411Runner);
    // Lets a caller ask about the assets through a plain function pointer, without first making a
    // recorder.
    Fsr4().assets_present = &Fsr4Upscaler::AssetsPresent;
    Fsr4().make = MakeFsr4Recorder;
}

} // namespace Vulkan
