#pragma once

#include <cstddef>
#include <vector>

#include "common/types.h"

// Reading PNG files into RGBA images.
namespace QuarnPng {

struct Image {
    s32 width = 0;
    s32 height = 0;
    std::vector<u8> pixels{};
};

bool DecodeRgba(const u8* data, std::size_t size, Image& image);
bool LoadRgba(const char* path, Image& image);

} // namespace QuarnPng
