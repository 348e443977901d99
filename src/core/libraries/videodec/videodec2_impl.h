#pragma once

#include <map>
#include <vector>

#include "common/types.h"
#include "core/libraries/videodec/videodec2_records.h"

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

namespace Libraries::Videodec2 {

// One decoder the game created: an FFmpeg codec context and the scalers and
// scratch pictures that turn its pictures into the game's NV12 frames.
class VdecDecoder {
public:
    VdecDecoder(const OrbisVideodec2DecoderConfigInfo& config);
    ~VdecDecoder();

    VdecDecoder(const VdecDecoder&) = delete;
    VdecDecoder& operator=(const VdecDecoder&) = delete;

    s32 Decode(const OrbisVideodec2InputData& input, OrbisVideodec2FrameBuffer& frame_buffer,
               OrbisVideodec2OutputInfo& output);
    s32 Flush(OrbisVideodec2FrameBuffer& frame_buffer, OrbisVideodec2OutputInfo& output);
    s32 Reset();

private:
    enum class Caller { Decode, Flush };

    // Receives one picture and delivers it into the frame buffer.
    s32 ReceivePicture(OrbisVideodec2FrameBuffer& frame_buffer,
                       OrbisVideodec2OutputInfo& output, Caller caller);
    // A new NV12 picture of the same size, or null when it cannot be made.
    AVFrame* ConvertToNV12(const AVFrame& source);
    s32 Deliver(const AVFrame& picture, u64 attached_data,
                OrbisVideodec2FrameBuffer& frame_buffer, OrbisVideodec2OutputInfo& output,
                Caller caller);
    void CopyNV12Data(const AVFrame& picture, u8* buffer, u64 buffer_size, u64 block_size);
    bool WriteMovieCopy(const AVFrame& picture, u64 frame_buffer_address);
    u64 TakeAttachedData(s64 pts);

    AVCodecContext* codec_context = nullptr;
    SwsContext* convert_scaler = nullptr;
    SwsContext* movie_scaler = nullptr;
    AVFrame* movie_picture = nullptr;
    std::vector<u8> movie_staging;
    // The attached data of the access units still inside the decoder, by their
    // presentation timestamp: this FFmpeg does not carry a packet's opaque
    // value to its picture.
    std::map<s64, u64> attached_data;
};

} // namespace Libraries::Videodec2
