#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/libraries/videodec/videodec2.h"

namespace VideodecTest {

using namespace Libraries::Videodec2;

// The access units of a raw Annex-B stream, in decode order, as FFmpeg's
// parser splits them.
std::vector<std::vector<std::uint8_t>> SplitAccessUnits(const std::filesystem::path& stream,
                                                        bool hevc);

// One picture as the game finds it after a successful call with valid 1.
struct Picture {
    OrbisVideodec2OutputInfo output;
    std::vector<std::uint8_t> frame; // the frame data and the information block
};

// Feeds a decoder with access units through guest memory; the frame buffer is
// guest memory too.
class GuestDecoder {
public:
    GuestDecoder(u32 codec_type, s32 max_width, s32 max_height);
    ~GuestDecoder();

    // Decodes one access unit; the input's timestamps are 1000 + index (pts),
    // index (dts) and 0xa000 + index (attached data).
    s32 Decode(const std::vector<std::uint8_t>& access_unit, u64 index,
               std::vector<Picture>& pictures);
    s32 Flush(std::vector<Picture>& pictures);
    // Decodes every unit and drains; pictures in display order.
    std::vector<Picture> DecodeAll(const std::vector<std::vector<std::uint8_t>>& units);

    void SetFrameBufferSize(u64 size) {
        frame_buffer.frame_buffer_size = size;
    }
    u64 MaxFrameBufferSize() const {
        return max_frame_buffer_size;
    }
    OrbisVideodec2Decoder Handle() const {
        return decoder;
    }
    u8* FrameBuffer() const {
        return static_cast<u8*>(frame_buffer.frame_buffer);
    }

private:
    void Collect(s32 result, std::vector<Picture>& pictures);

    OrbisVideodec2Decoder decoder = nullptr;
    OrbisVideodec2FrameBuffer frame_buffer{};
    OrbisVideodec2OutputInfo output{};
    u64 max_frame_buffer_size = 0;
    u8* access_unit_memory = nullptr;
    u64 access_unit_capacity = 0;
};

// The picture's planes without padding (tight NV12 of width by height).
std::vector<std::uint8_t> TightNV12(const Picture& picture, u32 width, u32 height);

} // namespace VideodecTest
