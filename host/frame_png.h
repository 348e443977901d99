#pragma once

#include <cstdint>
#include <string>

namespace Host {

// Writes `channels` bytes a pixel (3: RGB, 4: RGBA), rows packed, as a PNG
// file. False, with the reason in `problem`, when the file cannot be written
// whole.
bool WritePng(const char* path, const std::uint8_t* pixels, std::uint32_t width,
              std::uint32_t height, int channels, std::string& problem);

// Writes a display buffer of A8R8G8B8 pixels (bytes blue, green, red, alpha;
// `pitch` pixels a row) as an RGBA PNG file, as WritePng does.
bool SaveFramePng(const char* path, const std::uint8_t* pixels, std::uint32_t width,
                  std::uint32_t height, std::uint32_t pitch, std::string& problem);

} // namespace Host
