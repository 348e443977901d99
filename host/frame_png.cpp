#include "frame_png.h"

#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace Host {

bool WritePng(const char* path, const std::uint8_t* pixels, std::uint32_t width,
              std::uint32_t height, int channels) {
    return stbi_write_png(path, static_cast<int>(width), static_cast<int>(height), channels,
                          pixels, static_cast<int>(width) * channels) != 0;
}

bool SaveFramePng(const char* path, const std::uint8_t* pixels, std::uint32_t width,
                  std::uint32_t height, std::uint32_t pitch) {
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels + std::size_t{y} * pitch * 4;
        std::uint8_t* out = rgba.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            out[4 * x + 0] = row[4 * x + 2];
            out[4 * x + 1] = row[4 * x + 1];
            out[4 * x + 2] = row[4 * x + 0];
            out[4 * x + 3] = row[4 * x + 3];
        }
    }
    return WritePng(path, rgba.data(), width, height, 4);
}

} // namespace Host
