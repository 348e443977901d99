/*
 * Turns raw streams into access units and runs them through the decoder the way a game would, with
 * input and output in guest memory. GuestDecoder owns one input area and one frame buffer and
 * reuses both for every call, so Collect copies each finished picture out before the next call
 * overwrites it. DecodeAll combines the steps: it decodes all units, then flushes until nothing
 * more comes. TightNV12 strips the padding from such a copy for comparison with reference
 * pictures.
 */
#include "videodec2_test_support.h"

#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include "guest_memory.h"

namespace VideodecTest {

std::vector<std::vector<std::uint8_t>> SplitAccessUnits(const std::filesystem::path& stream,
                                                        bool hevc) {
    std::ifstream file{stream, std::ios::binary};
    // Stream iterators read the file unformatted, so bytes that look like white space are kept.
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>{file},
                                    std::istreambuf_iterator<char>{}};
    const AVCodecID id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    AVCodecParserContext* parser = av_parser_init(id);
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(id));
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t offset = 0;
    while (true) {
        std::uint8_t* unit = nullptr;
        int unit_size = 0;
        // At the end of the data the parser is called with a null pointer and size 0, which makes
        // it release the unit it still holds.
        const bool end = offset == bytes.size();
        const int used = av_parser_parse2(
            parser, context, &unit, &unit_size, end ? nullptr : bytes.data() + offset,
            static_cast<int>(bytes.size() - offset), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // The parser may take only part of the data, and may take data without returning a unit,
        // so the offset follows its count and not the unit's size.
        offset += static_cast<std::size_t>(used);
        if (unit_size > 0) {
            // The unit's memory belongs to the parser or the input, so it is copied before the
            // next call.
            units.emplace_back(unit, unit + unit_size);
        }
        // Reaching the end is not enough to stop: the last unit comes out of an end call, and only
        // an end call without a unit finishes the loop.
        if (end && unit_size == 0) {
            break;
        }
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return units;
}

// Guest memory has to be mapped first, because both buffers are allocated from it. The query then
// supplies the sizes for creating the decoder and for the frame buffer.
GuestDecoder::GuestDecoder(u32 codec_type, s32 max_width, s32 max_height) {
    EXPECT_TRUE(Host::MapGuestMemory());
    OrbisVideodec2DecoderConfigInfo config{};
    config.this_size = sizeof(config);
    config.codec_type = codec_type;
    config.max_frame_width = max_width;
    config.max_frame_height = max_height;
    OrbisVideodec2DecoderMemoryInfo memory{};
    memory.this_size = sizeof(memory);
    EXPECT_EQ(sceVideodec2QueryDecoderMemoryInfo(&config, &memory), ORBIS_OK);
    EXPECT_EQ(sceVideodec2CreateDecoder(&config, &memory, &decoder), ORBIS_OK);
    max_frame_buffer_size = memory.max_frame_buffer_size;
    frame_buffer.this_size = sizeof(frame_buffer);
    frame_buffer.frame_buffer =
        reinterpret_cast<void*>(Host::AllocateGuest(max_frame_buffer_size, 256));
    frame_buffer.frame_buffer_size = max_frame_buffer_size;
    output.this_size = kOutputInfoSizeV2;
    // Room for one access unit of up to 4 MiB; larger units must not be passed to Decode.
    access_unit_capacity = 4ULL << 20;
    access_unit_memory = reinterpret_cast<u8*>(Host::AllocateGuest(access_unit_capacity));
    EXPECT_NE(frame_buffer.frame_buffer, nullptr);
    EXPECT_NE(access_unit_memory, nullptr);
}

GuestDecoder::~GuestDecoder() {
    EXPECT_EQ(sceVideodec2DeleteDecoder(decoder), ORBIS_OK);
}

// Saves the picture of the last call, if there was one. A successful call without a valid output
// is normal, since the decoder holds pictures back for reordering.
void GuestDecoder::Collect(s32 result, std::vector<Picture>& pictures) {
    if (result != ORBIS_OK || output.is_valid == 0) {
        return;
    }
    EXPECT_EQ(frame_buffer.is_accepted, 1);
    EXPECT_EQ(output.picture_count, 1);
    // The information block lies behind the picture data and is not part of frame_buffer_size. A
    // 1080p AVC picture thus copies 3133440 + 120 bytes.
    const u64 block = output.codec_type == kCodecTypeAvc ? kAvcPictureInfoSize
                                                         : kHevcPictureInfoSize;
    const u8* data = static_cast<const u8*>(output.frame_buffer);
    // The bytes are copied, but the saved output still points at the shared frame buffer; use the
    // copy to read this picture.
    pictures.push_back({output, {data, data + output.frame_buffer_size + block}});
}

s32 GuestDecoder::Decode(const std::vector<std::uint8_t>& access_unit, u64 index,
                         std::vector<Picture>& pictures) {
    EXPECT_LE(access_unit.size(), access_unit_capacity);
    // Overwrites the previous unit, so the input area holds one unit at a time.
    std::memcpy(access_unit_memory, access_unit.data(), access_unit.size());
    OrbisVideodec2InputData input{};
    input.this_size = sizeof(input);
    input.au_data = access_unit_memory;
    input.au_size = access_unit.size();
    // The index can be recovered from each value: unit 3 gets pts 1003, dts 3 and attached data
    // 0xa003.
    input.pts = 1000 + index;
    input.dts = index;
    input.attached_data = 0xa000 + index;
    const s32 result = sceVideodec2Decode(decoder, &input, &frame_buffer, &output);
    Collect(result, pictures);
    return result;
}

s32 GuestDecoder::Flush(std::vector<Picture>& pictures) {
    const s32 result = sceVideodec2Flush(decoder, &frame_buffer, &output);
    Collect(result, pictures);
    return result;
}

std::vector<Picture> GuestDecoder::DecodeAll(
    const std::vector<std::vector<std::uint8_t>>& units) {
    std::vector<Picture> pictures;
    for (u64 i = 0; i < units.size(); ++i) {
        EXPECT_EQ(Decode(units[i], i, pictures), ORBIS_OK) << "unit " << i;
    }
    // Drained when a flush brings no picture.
    for (std::size_t held = pictures.size();; held = pictures.size()) {
        // A flush adds at most one picture, so it is repeated until the count stays at the value
        // held before the call.
        EXPECT_EQ(Flush(pictures), ORBIS_OK);
        if (pictures.size() == held) {
            break;
        }
    }
    return pictures;
}

std::vector<std::uint8_t> TightNV12(const Picture& picture, u32 width, u32 height) {
    const u32 pitch = (width + 63) & ~63u;
    const u32 rows = (height + 15) & ~15u;
    std::vector<std::uint8_t> tight;
    tight.reserve(std::size_t{width} * height * 3 / 2);
    for (u32 line = 0; line < height; ++line) {
        const u8* row = picture.frame.data() + std::size_t{line} * pitch;
        tight.insert(tight.end(), row, row + width);
    }
    const u8* chroma = picture.frame.data() + std::size_t{pitch} * rows;
    // An odd height rounds up, as its last luma line still has a chroma line. Each line holds
    // width bytes because the two chroma components alternate.
    for (u32 line = 0; line < (height + 1) / 2; ++line) {
        const u8* row = chroma + std::size_t{line} * pitch;
        tight.insert(tight.end(), row, row + width);
    }
    return tight;
}

} // namespace VideodecTest
