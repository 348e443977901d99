#include "frame_png.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace Host {
namespace {

void AppendBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Only a file of our own goes: the path may name a device (/dev/full) or a
// link, which stay as they are.
void RemoveIfRegularFile(const char* path) {
    struct stat status {};
    if (::lstat(path, &status) == 0 && S_ISREG(status.st_mode)) {
        std::remove(path);
    }
}

// Writes the bytes as the whole file; every step is checked, so that a full
// disk or a missing folder is an error rather than a short file, and a
// file that could not be written whole is removed.
bool WriteWholeFile(const char* path, const std::vector<std::uint8_t>& bytes,
                    std::string& problem) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        problem = std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = ok && std::fflush(file) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        problem = std::strerror(error);
        RemoveIfRegularFile(path);
    }
    return ok;
}

} // namespace

bool WritePng(const char* path, const std::uint8_t* pixels, std::uint32_t width,
              std::uint32_t height, int channels, std::string& problem) {
    std::vector<std::uint8_t> png;
    if (stbi_write_png_to_func(AppendBytes, &png, static_cast<int>(width),
                               static_cast<int>(height), channels, pixels,
                               static_cast<int>(width) * channels) == 0) {
        problem = "the picture cannot be encoded";
        return false;
    }
    return WriteWholeFile(path, png, problem);
}

bool SaveFramePng(const char* path, const std::uint8_t* pixels, std::uint32_t width,
                  std::uint32_t height, std::uint32_t pitch, std::string& problem) {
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
    return WritePng(path, rgba.data(), width, height, 4, problem);
}

} // namespace Host
