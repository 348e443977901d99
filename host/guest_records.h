#pragma once

#include <cstddef>
#include <cstdint>

// Console records as the game's headers lay them out, shared by the guest programs.
namespace Host {

struct KernelEvent {
    std::uint64_t ident;
    std::int16_t filter;
    std::uint16_t flags;
    std::uint32_t fflags;
    std::int64_t data;
    std::uint64_t udata;
};
static_assert(sizeof(KernelEvent) == 32);
static_assert(offsetof(KernelEvent, filter) == 8 && offsetof(KernelEvent, flags) == 10);
static_assert(offsetof(KernelEvent, fflags) == 12 && offsetof(KernelEvent, data) == 16);
static_assert(offsetof(KernelEvent, udata) == 24);

struct KernelTimespec {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};
static_assert(sizeof(KernelTimespec) == 16);

using Equeue = std::int64_t;

} // namespace Host

namespace Host {

// The video-out driver's display buffer attribute.
struct DisplayBufferAttribute {
    std::uint32_t pixel_format;
    std::int32_t tiling_mode;
    std::int32_t aspect_ratio;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t pitch_in_pixel;
    std::uint32_t option;
    std::uint32_t reserved0;
    std::uint64_t reserved1;
};
static_assert(sizeof(DisplayBufferAttribute) == 40);
static_assert(offsetof(DisplayBufferAttribute, pitch_in_pixel) == 20);

} // namespace Host
