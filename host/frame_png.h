#pragma once

#include <cstdint>

namespace Host {

// Writes a display buffer of A8R8G8B8 pixels (bytes blue, green, red, alpha;
// `pitch` pixels a row) as an RGBA PNG file; false when the file cannot be
// written.
// Writes `channels` bytes a pixel (3: RGB, 4: RGBA), rows packed, as a PNG
// file; false when the file cannot be written.
bool WritePng(const char* path, const std::uint8_t* pixels, std::uint32_t width,
              std::uint32_t height, int channels);

bool SaveFramePng(const char* path, const std::uint8_t* pixels, std::uint32_t width,
                  std::uint32_t height, std::uint32_t pitch);

} // namespace Host
