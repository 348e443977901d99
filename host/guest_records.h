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

// Video out's values for a linear A8R8G8B8 sRGB buffer shown at vertical sync.
constexpr std::uint32_t kPixelFormatA8R8G8B8Srgb = 0x80000000;
constexpr std::uint32_t kTilingLinear = 1;
constexpr std::uint32_t kFlipModeVsync = 1;

// Event sources on a frame's queue and the identifiers of its two events.
constexpr std::int16_t kFilterVideoOut = -13;
constexpr std::int16_t kFilterGraphicsCore = -14;
constexpr std::uint64_t kFlipEventId = 6;
constexpr std::uint64_t kEndOfPipeEventId = 64;

// The game's own flip request at the end of a frame, which the driver
// rewrites into the label write, the flip and an end-of-pipe write of the
// frame's fence value with an interrupt.
constexpr std::uint32_t kFlipRequestDwords = 64;
constexpr std::uint32_t kFlipRequestHeader = 0xC03E1000;
constexpr std::uint32_t kFlipWithFenceAndInterrupt = 0x68750781;
constexpr std::uint32_t kCacheFlushAndInvTsEvent = 0x14;

} // namespace Host
