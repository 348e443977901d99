#pragma once

#include <string>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

// What a headless run shows, for the stand-in host that has no window to
// look at: with QUARN_HEADLESS_PICTURE naming a file, each presented
// offscreen image is read back and written there as a binary PPM picture,
// replacing the previous one whole.
class HeadlessPicture {
public:
    // Reads QUARN_HEADLESS_PICTURE.
    explicit HeadlessPicture(const Instance& instance);

    bool Wanted() const {
        return !path.empty();
    }

    // Reads back the presented R8G8B8A8 image, whose work is finished and
    // which is in the general layout (and stays so), and writes the file.
    void Write(Scheduler& scheduler, vk::Image image, vk::Extent2D extent) const;

private:
    const Instance& instance;
    std::string path;
};

} // namespace Vulkan
