#pragma once

#include <optional>

#include "common/types.h"
#include "core/libraries/avplayer/avplayer_records.h"

struct AVFrame;
struct AVRational;
struct SwsContext;
struct SwrContext;

namespace Libraries::AvPlayer {

// A block of game memory from the game's allocator, given back when dropped.
class GuestBuffer {
public:
    GuestBuffer(const AvPlayerMemAllocator& allocator, u32 alignment, u32 size, bool is_texture);
    ~GuestBuffer();
    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;

    u8* Data() const {
        return memory;
    }
    u64 Size() const {
        return size;
    }

private:
    void Free();

    const AvPlayerMemAllocator* allocator = nullptr;
    u8* memory = nullptr;
    u64 size = 0;
    bool is_texture = false;
};

// A decoded frame handed to the game: its buffer and what the game is told.
struct Frame {
    GuestBuffer buffer;
    AvPlayerFrameInfoEx info;
};

// Frame timestamp in milliseconds of the stream's time base; 0 when absent.
u64 FrameTimestampMs(const AVFrame& frame, const AVRational& time_base);

// Bytes of the NV12 image of a frame as laid out in game memory.
u32 Nv12ImageSize(u32 width, u32 height);

// The NV12 image in the buffer, or nothing when the frame does not fit it.
std::optional<Frame> PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame, u64 timestamp);

// The interleaved 16-bit samples in the buffer, or nothing when they do not fit it.
std::optional<Frame> PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame, u64 timestamp);

// Converts decoded frames to NV12 and to interleaved 16-bit samples. Each
// converter is built on the first frame that needs it and rebuilt whenever a
// frame's size, format or layout differs from the one it was built for.
class FrameConverter {
public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // A new NV12 frame, or null on failure (logged).
    AVFrame* ConvertVideo(const AVFrame& frame);
    // A new S16 frame, or null on failure (logged).
    AVFrame* ConvertAudio(const AVFrame& frame);

private:
    bool ResamplerMatches(const AVFrame& frame) const;

    SwsContext* scaler = nullptr;
    SwrContext* resampler = nullptr;
    int resampler_format = -1;
    int resampler_rate = 0;
    u64 resampler_layout_mask = 0;
    int resampler_channels = 0;
};

} // namespace Libraries::AvPlayer

namespace Libraries::Videodec {

// Copies the frame's NV12 planes into the game's layout: rows of the 64-byte
// pitch, height padded to 16 by repeating the last row of each plane.
void CopyNV12Data(u8* destination, u64 destination_size, const AVFrame& frame);

} // namespace Libraries::Videodec
