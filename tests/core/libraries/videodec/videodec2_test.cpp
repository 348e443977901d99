/*
 * Exercises the second video decoder through its guest-facing calls and compares what it returns
 * with reference pictures, documented codes and exact byte sizes. The decoding tests split a
 * stream into access units, push them through a GuestDecoder and inspect the Picture copies it
 * hands back, whose timestamps encode the unit they came from. The argument tests call the entry
 * points directly with hand-built records. The last test needs a display size that is read once
 * per process, so it decodes in a child process and reports through the exit code.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/movie_media.h"
#include "videodec2_test_support.h"

namespace {

using namespace VideodecTest;
using Media = ::Test::MovieMedia;

// One row of the stream table. The stream is a pointer to member, so the table can be built
// statically and the path is looked up only when a test applies it to the media object.
struct StreamCase {
    const char* name;
    std::filesystem::path Media::*stream;
    bool hevc;
    u32 width;
    u32 height;
    int frames;
};

// The 1080p row is the one whose height needs padding lines for certain: 1080 is not a multiple of
// 16, so its planes are stored with 1088 luma lines.
const StreamCase kStreams[] = {
    {"h264", &::Test::MovieMedia::h264_annexb, false, ::Test::kAnnexBWidth, ::Test::kAnnexBHeight,
     ::Test::kAnnexBFrames},
    {"hevc", &::Test::MovieMedia::hevc_annexb, true, ::Test::kAnnexBWidth, ::Test::kAnnexBHeight,
     ::Test::kAnnexBFrames},
    {"h264_1080p", &::Test::MovieMedia::h264_1080p_annexb, false, ::Test::kVideo1080pWidth,
     ::Test::kVideo1080pHeight, ::Test::kVideo1080pFrames},
};

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. There is no
// bounds check: offset + 8 must lie within the vector.
u64 ReadU64(const std::vector<u8>& bytes, u64 offset) {
    u64 value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The 32-bit counterpart for the crop fields; offset + 4 must lie within the vector.
u32 ReadU32(const std::vector<u8>& bytes, u64 offset) {
    u32 value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// Padding columns hold 0 (luma) and 0x80 (chroma); lines past the picture
// repeat its last line.
void ExpectPadding(const Picture& picture, u32 width, u32 height) {
    // Rounds the width up to 64 and the height up to 16. For 1920x1080 this gives a pitch of 1920,
    // so no padding columns, and 1088 rows, so eight padding lines.
    const u32 pitch = (width + 63) & ~63u;
    const u32 rows = (height + 15) & ~15u;
    const u8* luma = picture.frame.data();
    // The chroma plane starts after the padded luma rows, not after the visible height; using
    // height here would read the luma padding as chroma.
    const u8* chroma = luma + std::size_t{pitch} * rows;
    for (u32 line = 0; line < rows; ++line) {
        const u8* row = luma + std::size_t{line} * pitch;
        for (u32 x = width; x < pitch; ++x) {
            ASSERT_EQ(row[x], 0) << "luma line " << line << " column " << x;
        }
        // A failed ASSERT leaves only this helper, so the calling test goes on with its next
        // check.
        if (line >= height) {
            // The whole pitch is compared, so the padding columns of the repeated lines must match
            // those of the last picture line as well.
            ASSERT_EQ(std::memcmp(row, luma + std::size_t{height - 1} * pitch, pitch), 0)
                << "luma line " << line;
        }
    }
    for (u32 line = 0; line < rows / 2; ++line) {
        const u8* row = chroma + std::size_t{line} * pitch;
        for (u32 x = width; x < pitch; ++x) {
            ASSERT_EQ(row[x], 0x80) << "chroma line " << line << " column " << x;
        }
        if (line >= height / 2) {
            ASSERT_EQ(std::memcmp(row, chroma + std::size_t{height / 2 - 1} * pitch, pitch), 0)
                << "chroma line " << line;
        }
    }
}

// Every stream decoded and drained gives the tool's pictures in display order,
// with the frame fields, the padding and the information block the game reads.
TEST(Videodec2, StreamsDecodeAndDrainToTheToolsPictures) {
    const ::Test::MovieMedia& media = ::Test::Movies();
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        const auto units = SplitAccessUnits(media.*c.stream, c.hevc);
        const std::vector<u8> reference = ::Test::ReferenceNV12(media.*c.stream);
        const std::size_t frame_size = ::Test::NV12FrameSize(c.width, c.height);
        // Besides checking the frame count, this keeps the later comparisons at i * frame_size
        // inside the reference.
        ASSERT_EQ(reference.size(), frame_size * c.frames);

        // The same 1920x1080 limits serve all rows; the expected output sizes below follow the
        // stream, not these limits.
        GuestDecoder decoder{c.hevc ? kCodecTypeHevc : kCodecTypeAvc, 1920, 1080};
        // The decoder holds the first unit back: no picture yet, and no
        // picture information to copy.
        std::vector<Picture> first;
        ASSERT_EQ(decoder.Decode(units[0], 0, first), ORBIS_OK);
        ASSERT_TRUE(first.empty());
        OrbisVideodec2OutputInfo empty{};
        empty.this_size = kOutputInfoSize;
        // The size field takes the first eight bytes of the record, so byte 8 is the first one a
        // copy would change. Finding 0xee there afterwards shows that nothing was written.
        std::vector<u8> info(kHevcPictureInfoSize, 0xee);
        const u64 record = c.hevc ? kHevcPictureInfoSize : kAvcPictureInfoSize;
        std::memcpy(info.data(), &record, sizeof(record));
        EXPECT_EQ(sceVideodec2GetPictureInfo(&empty, info.data(), nullptr), ORBIS_OK);
        EXPECT_EQ(info[8], 0xee);
        // DecodeAll starts again from unit 0, so the unit already fed has to be dropped first, or
        // the picture count and timestamps would no longer match the stream.
        ASSERT_EQ(sceVideodec2Reset(decoder.Handle()), ORBIS_OK);

        const std::vector<Picture> pictures = decoder.DecodeAll(units);
        ASSERT_EQ(pictures.size(), static_cast<std::size_t>(c.frames));
        // Same rounding as in ExpectPadding and TightNV12; the three must agree, or planes are
        // looked for at the wrong offsets.
        const u32 pitch = (c.width + 63) & ~63u;
        const u32 rows = (c.height + 15) & ~15u;
        const auto& layout = c.hevc ? kHevcPictureInfo : kAvcPictureInfo;
        std::vector<u64> pts;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const Picture& picture = pictures[i];
            const OrbisVideodec2OutputInfo& output = picture.output;
            EXPECT_EQ(output.codec_type, c.hevc ? kCodecTypeHevc : kCodecTypeAvc);
            // The reported width is rounded to 16 while the pitch is rounded to 64, so the two can
            // differ: a width of 1168 stays 1168 but has a pitch of 1216.
            EXPECT_EQ(output.frame_width, (c.width + 15) & ~15u);
            EXPECT_EQ(output.frame_pitch, pitch);
            EXPECT_EQ(output.frame_height, rows);
            // The size covers luma and chroma with their padding but not the information block:
            // 1920 x 1088 x 3 / 2 = 3133440 for 1080p.
            EXPECT_EQ(output.frame_buffer_size, u64{pitch} * rows * 3 / 2);
            EXPECT_EQ(output.frame_pitch_in_bytes, pitch);
            EXPECT_EQ(output.frame_format, 0u);

            // The reference pictures have no padding, so the pitch and the extra rows are stripped
            // before comparing.
            const std::vector<u8> tight = TightNV12(picture, c.width, c.height);
            ASSERT_EQ(std::memcmp(tight.data(), reference.data() + i * frame_size, frame_size),
                      0);
            ExpectPadding(picture, c.width, c.height);

            // The information block begins directly behind the picture data, so the reported size
            // doubles as the block's offset in the saved bytes.
            const u64 block = output.frame_buffer_size;
            // The block's own size field is expected to be zero in the frame; only the caller's
            // record carries a size.
            EXPECT_EQ(ReadU64(picture.frame, block), 0u);
            EXPECT_EQ(picture.frame[block + kPictureInfoValid], 1);
            // The timestamp is 1000 plus the unit's index and the attached data 0xa000 plus the
            // same index. A picture with pts 1003 must therefore carry 0xa003, which ties both
            // values to one unit.
            const u64 picture_pts = ReadU64(picture.frame, block + kPictureInfoPts);
            // The attached data is that of the unit the picture came from.
            EXPECT_EQ(ReadU64(picture.frame, block + kPictureInfoAttachedData),
                      0xa000 + picture_pts - 1000);
            pts.push_back(picture_pts);
            EXPECT_EQ(ReadU32(picture.frame, block + layout.crop_left), 0u);
            // The right crop counts from the pitch, not from the reported frame width. For 1080p
            // the right crop is 0 and the bottom crop is 1088 - 1080 = 8.
            EXPECT_EQ(ReadU32(picture.frame, block + layout.crop_right), pitch - c.width);
            EXPECT_EQ(ReadU32(picture.frame, block + layout.crop_top), 0u);
            EXPECT_EQ(ReadU32(picture.frame, block + layout.crop_bottom), rows - c.height);

            // The information calls copy the block after its size field.
            std::vector<u8> copy(layout.size, 0);
            // The caller states the record's size in its first eight bytes, and the calls check
            // it, so it must be set before they run.
            std::memcpy(copy.data(), &layout.size, sizeof(u64));
            OrbisVideodec2OutputInfo in_guest = output;
            // The decoder reuses one frame buffer for all its pictures, so the pointer in the
            // saved output now leads to later data. Pointing a copy of the record at the saved
            // bytes makes the call read this picture's block.
            in_guest.frame_buffer = const_cast<u8*>(picture.frame.data());
            EXPECT_EQ(c.hevc ? sceVideodec2GetHevcPictureInfo(&in_guest, copy.data())
                             : sceVideodec2GetAvcPictureInfo(&in_guest, copy.data(), nullptr),
                      ORBIS_OK);
            // The first eight bytes are left out because they differ by design: the size in the
            // copy, zero in the block.
            EXPECT_EQ(std::memcmp(copy.data() + 8, picture.frame.data() + block + 8,
                                  layout.size - 8),
                      0);
        }
        // Every unit's picture came out once.
        std::sort(pts.begin(), pts.end());
        for (std::size_t i = 0; i < pts.size(); ++i) {
            EXPECT_EQ(pts[i], 1000 + i);
        }
    }
}

// A decoder drained and fed a stream of another size converts its pictures
// at their own size: the conversion follows each picture's size and format.
TEST(Videodec2, PicturesOfANewSizeAfterADrainConvertAtTheirSize) {
    const ::Test::MovieMedia& media = ::Test::Movies();
    // One decoder serves all parts without a reset in between; DecodeAll leaves it drained after
    // each stream.
    GuestDecoder decoder{kCodecTypeAvc, 1920, 1080};
    struct Part {
        const std::filesystem::path& stream;
        u32 width;
        u32 height;
    };
    // The small stream comes back after the 1080p one, so the picture size has to change in both
    // directions.
    const Part parts[] = {
        {media.h264_annexb, ::Test::kAnnexBWidth, ::Test::kAnnexBHeight},
        {media.h264_1080p_annexb, ::Test::kVideo1080pWidth, ::Test::kVideo1080pHeight},
        {media.h264_annexb, ::Test::kAnnexBWidth, ::Test::kAnnexBHeight},
    };
    for (const Part& part : parts) {
        SCOPED_TRACE(part.stream.string());
        const std::vector<Picture> pictures =
            decoder.DecodeAll(SplitAccessUnits(part.stream, false));
        const std::vector<u8> reference = ::Test::ReferenceNV12(part.stream);
        const std::size_t frame_size = ::Test::NV12FrameSize(part.width, part.height);
        // Checks the picture count through the total size and keeps the comparisons below within
        // the reference.
        ASSERT_EQ(pictures.size() * frame_size, reference.size());
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const std::vector<u8> tight = TightNV12(pictures[i], part.width, part.height);
            ASSERT_EQ(std::memcmp(tight.data(), reference.data() + i * frame_size, frame_size),
                      0)
                << "picture " << i;
        }
    }
}

// A 1080p picture needs 1920 x 1088 x 3 / 2 + 120 bytes; one byte less is
// refused and the picture is lost, and the notice is printed four times at most.
TEST(Videodec2, FrameBufferOneByteTooSmallIsRefused) {
    const auto units = SplitAccessUnits(::Test::Movies().h264_1080p_annexb, false);
    GuestDecoder decoder{kCodecTypeAvc, 1920, 1080};
    constexpr u64 kNeeded = 3'133'560;
    // Only the size told to the decoder changes; the memory behind it stays as allocated, so the
    // full size can be restored later.
    decoder.SetFrameBufferSize(kNeeded - 1);
    testing::internal::CaptureStdout();
    std::vector<Picture> pictures;
    int refused = 0;
    for (u64 i = 0; i < units.size(); ++i) {
        const s32 result = decoder.Decode(units[i], i, pictures);
        // Calls that bring no picture out still answer OK, so refusals are counted separately
        // instead of being expected for every unit.
        refused += result == ORBIS_VIDEODEC2_ERROR_FRAME_BUFFER_SIZE ? 1 : 0;
        EXPECT_TRUE(result == ORBIS_OK || result == ORBIS_VIDEODEC2_ERROR_FRAME_BUFFER_SIZE);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    // More than four refusals are needed, or the limit of four notices checked below would never
    // be reached.
    EXPECT_GT(refused, 4);
    EXPECT_TRUE(pictures.empty());
    const std::string notice =
        "Runtime: Videodec2 frame buffer too small: 3133559 bytes for a 1920x1080 frame (3133560)";
    std::size_t count = 0;
    // Each search resumes one character after the previous match, so every printed notice is
    // counted once.
    for (std::size_t at = printed.find(notice); at != std::string::npos;
         at = printed.find(notice, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 4u);

    // Pictures the decoder still holds were not refused, so draining with the right size must
    // bring one out.
    decoder.SetFrameBufferSize(kNeeded);
    pictures.clear();
    // A flush yields at most one picture, so stopping at the first gives exactly one. The limit of
    // 32 ends the loop if none arrives.
    for (int drained = 0; drained < 32 && pictures.empty(); ++drained) {
        EXPECT_EQ(decoder.Flush(pictures), ORBIS_OK);
    }
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].output.frame_height, 1088u);
    // This is the accepted buffer size less the 120 bytes of the information block: 3133560 - 120.
    EXPECT_EQ(pictures[0].output.frame_buffer_size, 3'133'440u);
}

// Walks through the access unit checks in order, mending one input field at a time so that the
// next check is the one to answer.
TEST(Videodec2, DecodeRefusesEmptyAndMissingAccessUnits) {
    GuestDecoder decoder{kCodecTypeAvc, 0, 0};
    OrbisVideodec2InputData input{};
    input.this_size = sizeof(input);
    OrbisVideodec2FrameBuffer frame_buffer{};
    frame_buffer.this_size = sizeof(frame_buffer);
    // The result fields start at 1 so that the zeros checked below can only come from the call,
    // which has to clear them even when it refuses the input.
    frame_buffer.is_accepted = 1;
    OrbisVideodec2OutputInfo output{};
    output.this_size = kOutputInfoSize;
    output.is_valid = 1;
    output.picture_count = 1;
    // Both the pointer and the size are unset here, and the pointer's code is expected, so the
    // pointer is checked before the size.
    EXPECT_EQ(sceVideodec2Decode(decoder.Handle(), &input, &frame_buffer, &output),
              ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER);
    EXPECT_EQ(frame_buffer.is_accepted, 0);
    EXPECT_EQ(output.is_valid, 0);
    EXPECT_EQ(output.picture_count, 0);
    // A single byte is enough because the calls below have to fail before they read the unit.
    u8 byte = 0;
    input.au_data = &byte;
    EXPECT_EQ(sceVideodec2Decode(decoder.Handle(), &input, &frame_buffer, &output),
              ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE);
    // Only the low 32 bits of the size count.
    input.au_size = 1ULL << 32;
    // The low half of 1 << 32 is 0, so this counts as an empty unit, like the call before it.
    EXPECT_EQ(sceVideodec2Decode(decoder.Handle(), &input, &frame_buffer, &output),
              ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE);
    // A size FFmpeg cannot take is a failed send, not a read past the unit.
    input.au_size = 0x80000000ULL;
    // 0x80000000 is one more than the largest int, the type in which FFmpeg holds a packet's size.
    EXPECT_EQ(sceVideodec2Decode(decoder.Handle(), &input, &frame_buffer, &output),
              ORBIS_VIDEODEC2_ERROR_API_FAIL);
}

// Covers the argument checks of the calls, mostly one wrong field at a time, so each expected code
// points to a single check.
TEST(Videodec2, RecordChecksAnswerTheirCodes) {
    OrbisVideodec2ComputeMemoryInfo compute{};
    EXPECT_EQ(sceVideodec2QueryComputeMemoryInfo(nullptr), ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER);
    // The size field is still zero, and the query refuses a record that does not state its own
    // size.
    EXPECT_EQ(sceVideodec2QueryComputeMemoryInfo(&compute), ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE);
    compute.this_size = sizeof(compute);
    EXPECT_EQ(sceVideodec2QueryComputeMemoryInfo(&compute), ORBIS_OK);
    EXPECT_EQ(compute.compute_memory_size, 0x1000000u);

    struct QueueCase {
        u16 pipe;
        u16 queue;
        u8 reserved0;
        u16 reserved1;
        bool memory;
        s32 expected;
    };
    // The first row holds the highest pipe and queue accepted, 4 and 7; the next two go one past
    // each limit. The reserved fields must be zero.
    const QueueCase queue_cases[] = {
        {4, 7, 0, 0, true, ORBIS_OK},
        {5, 0, 0, 0, true, ORBIS_VIDEODEC2_ERROR_COMPUTE_PIPE_ID},
        {0, 8, 0, 0, true, ORBIS_VIDEODEC2_ERROR_COMPUTE_QUEUE_ID},
        {0, 0, 1, 0, true, ORBIS_VIDEODEC2_ERROR_CONFIG_INFO},
        {0, 0, 0, 1, true, ORBIS_VIDEODEC2_ERROR_CONFIG_INFO},
        {0, 0, 0, 0, false, ORBIS_VIDEODEC2_ERROR_MEMORY_POINTER},
    };
    // Only the address of this byte is used: a successful call must return it as the queue.
    u8 compute_memory = 0;
    for (const QueueCase& c : queue_cases) {
        SCOPED_TRACE(testing::Message() << "pipe " << c.pipe << " queue " << c.queue);
        OrbisVideodec2ComputeConfigInfo config{};
        config.this_size = sizeof(config);
        config.compute_pipe_id = c.pipe;
        config.compute_queue_id = c.queue;
        config.reserved0 = c.reserved0;
        config.reserved1 = c.reserved1;
        // The record keeps the sizes set and queried above, so only the memory pointer varies
        // between cases.
        compute.compute_memory = c.memory ? &compute_memory : nullptr;
        OrbisVideodec2ComputeQueue queue = nullptr;
        EXPECT_EQ(sceVideodec2AllocateComputeQueue(&config, &compute, &queue), c.expected);
        if (c.expected == ORBIS_OK) {
            EXPECT_EQ(queue, &compute_memory);
        }
    }

    struct MemoryCase {
        s32 width;
        s32 height;
        u32 level;
        u64 expected;
    };
    // Without a frame size the level decides: 3149824 is 1920 x 1088 x 3 / 2 + 0x4000, and
    // 12457984 is 3840 x 2160 x 3 / 2 + 0x4000. A given size takes precedence, as 1280x720 at
    // level 150 shows, and 1x1 is rounded up to 64x16.
    const MemoryCase memory_cases[] = {
        {0, 0, 51, 3'149'824},
        {0, 0, 150, 12'457'984},
        {1280, 720, 150, 1280 * 720 * 3 / 2 + 0x4000},
        {1, 1, 0, 64 * 16 * 3 / 2 + 0x4000},
    };
    for (const MemoryCase& c : memory_cases) {
        OrbisVideodec2DecoderConfigInfo config{};
        config.this_size = sizeof(config);
        config.max_frame_width = c.width;
        config.max_frame_height = c.height;
        config.max_level = c.level;
        OrbisVideodec2DecoderMemoryInfo memory{};
        memory.this_size = sizeof(memory);
        EXPECT_EQ(sceVideodec2QueryDecoderMemoryInfo(&config, &memory), ORBIS_OK);
        EXPECT_EQ(memory.max_frame_buffer_size, c.expected) << c.width << "x" << c.height;
        EXPECT_EQ(memory.frame_buffer_alignment, 256u);
        EXPECT_EQ(memory.cpu_memory_size, 0x1000000u);
    }

    OrbisVideodec2DecoderConfigInfo config{};
    config.this_size = sizeof(config);
    config.codec_type = 2;
    OrbisVideodec2DecoderMemoryInfo memory{};
    memory.this_size = sizeof(memory);
    OrbisVideodec2Decoder decoder = nullptr;
    EXPECT_EQ(sceVideodec2CreateDecoder(&config, &memory, &decoder),
              ORBIS_VIDEODEC2_ERROR_CODEC_TYPE);
    // The config still holds the codec type refused above, yet the size code is expected, so the
    // wrong record size decides this answer.
    memory.this_size = 71;
    EXPECT_EQ(sceVideodec2QueryDecoderMemoryInfo(&config, &memory),
              ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE);
    EXPECT_EQ(sceVideodec2DeleteDecoder(nullptr), ORBIS_VIDEODEC2_ERROR_DECODER_INSTANCE);
    EXPECT_EQ(sceVideodec2Reset(nullptr), ORBIS_VIDEODEC2_ERROR_DECODER_INSTANCE);
    // Every argument is null, and the decoder's code is expected, so the handle is checked before
    // the records.
    EXPECT_EQ(sceVideodec2Decode(nullptr, nullptr, nullptr, nullptr),
              ORBIS_VIDEODEC2_ERROR_DECODER_INSTANCE);

    // Picture information: output sizes 48 and 56 only; record sizes 8 up to
    // the codec's block; a picture without a frame buffer address.
    u8 block[kHevcPictureInfoSize + 16] = {};
    OrbisVideodec2OutputInfo output{};
    output.this_size = 52;
    // With a picture count of 0 the information calls answer OK and copy nothing, so a picture has
    // to be claimed for the checks below to be reached.
    output.picture_count = 1;
    output.codec_type = kCodecTypeHevc;
    output.frame_buffer = block;
    // The eight extra bytes keep the sizes that are one over the limit within the vector.
    std::vector<u8> info(kHevcPictureInfoSize + 8, 0);
    auto set_size = [&](u64 size) { std::memcpy(info.data(), &size, sizeof(size)); };
    set_size(kHevcPictureInfoSize);
    EXPECT_EQ(sceVideodec2GetHevcPictureInfo(&output, info.data()),
              ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE);
    output.this_size = kOutputInfoSizeV2;
    set_size(kHevcPictureInfoSize + 1);
    EXPECT_EQ(sceVideodec2GetHevcPictureInfo(&output, info.data()),
              ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE);
    // Seven bytes could not even hold the eight-byte size field.
    set_size(7);
    EXPECT_EQ(sceVideodec2GetHevcPictureInfo(&output, info.data()),
              ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE);
    // The general call takes the limit from the output's codec type, so the AVC block size now
    // applies.
    output.codec_type = kCodecTypeAvc;
    set_size(kAvcPictureInfoSize + 1);
    EXPECT_EQ(sceVideodec2GetPictureInfo(&output, info.data(), nullptr),
              ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE);
    // The size is valid again, leaving the missing frame buffer as the only thing to refuse.
    set_size(kAvcPictureInfoSize);
    output.frame_buffer = nullptr;
    EXPECT_EQ(sceVideodec2GetPictureInfo(&output, info.data(), nullptr),
              ORBIS_VIDEODEC2_ERROR_FRAME_BUFFER_POINTER);
    EXPECT_EQ(sceVideodec2GetPictureInfo(nullptr, info.data(), nullptr),
              ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER);
    // The frame buffer is still null, but no record was asked for, so there is nothing to copy and
    // the call succeeds.
    EXPECT_EQ(sceVideodec2GetPictureInfo(&output, nullptr, nullptr), ORBIS_OK);
}

// The game binds the entry points by their whole names.
TEST(Videodec2, ResolverAnswersTheWholeNamesOnly) {
    // Each name joins an identifier to its library with a hash sign. The rows expecting null
    // include a known identifier without a library, and with a library name one letter too long or
    // too short: prefix matches do not count.
    const std::pair<const char*, void*> names[] = {
        {"RnDibcGCPKw#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2QueryComputeMemoryInfo)},
        {"eD+X2SmxUt4#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2AllocateComputeQueue)},
        {"UvtA3FAiF4Y#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2ReleaseComputeQueue)},
        {"qqMCwlULR+E#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2QueryDecoderMemoryInfo)},
        {"CNNRoRYd8XI#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2CreateDecoder)},
        {"jwImxXRGSKA#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2DeleteDecoder)},
        {"852F5+q6+iM#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2Decode)},
        {"l1hXwscLuCY#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2Flush)},
        {"wJXikG6QFN8#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2Reset)},
        {"NtXRa3dRzU0#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2GetPictureInfo)},
        {"kjrLbcyhEiw#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2GetAvcPictureInfo)},
        {"7M+1UFqWOAI#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2GetHevcPictureInfo)},
        {"852F5+q6+iM", nullptr},
        {"852F5+q6+iM#libSceVideodec2x", nullptr},
        {"852F5+q6+iM#libSceVideodec", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& [name, expected] : names) {
        EXPECT_EQ(runtime_videodec2_resolve(name), expected) << (name ? name : "null");
    }
}

// Decoding stamps the movie time that video out's pacing follows.
TEST(Videodec2, DecodeStampsTheMovieTime) {
    GuestDecoder decoder{kCodecTypeAvc, 0, 0};
    const auto units = SplitAccessUnits(::Test::Movies().h264_annexb, false);
    std::vector<Picture> pictures;
    // Reading the steady clock on both sides of the call brackets the stamp without assuming how
    // long decoding takes. The bounds are inclusive because the clock may not advance between
    // readings.
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    // The first unit is held back and brings no picture, so the stamp has to come from the decode
    // call itself.
    ASSERT_EQ(decoder.Decode(units[0], 0, pictures), ORBIS_OK);
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_GE(LastMovieFrameNs(), std::chrono::nanoseconds{before}.count());
    EXPECT_LE(LastMovieFrameNs(), std::chrono::nanoseconds{after}.count());
    // A drain does not count as movie time.
    const s64 stamped = LastMovieFrameNs();
    decoder.Flush(pictures);
    EXPECT_EQ(LastMovieFrameNs(), stamped);
}

// Decodes the small H.264 stream and ends the process with 0 when its pictures
// were shown at the display size of this process.
[[noreturn]] void DecodeAndExit() {
    const auto units = SplitAccessUnits(::Test::Movies().h264_annexb, false);
    bool shown_at_display_size = false;
    {
        // std::exit does not destroy local objects, so the inner scope is what deletes the decoder
        // before the process ends.
        GuestDecoder decoder{kCodecTypeAvc, 1920, 1080};
        const std::vector<Picture> pictures = decoder.DecodeAll(units);
        // The display size 1153x648 set by the test below, rounded up to multiples of 16, gives
        // 1168x656.
        shown_at_display_size = !pictures.empty() && pictures.back().output.frame_width == 1168 &&
                                pictures.back().output.frame_height == 656;
    }
    std::exit(shown_at_display_size ? 0 : 1);
}

// With a display width of the form 128k + 1 the movie copy's bottom fill of
// the chroma plane copies a full width per line; the chroma lines hold it.
// The display size is read once per process, so a child process of this test
// runs the decode with its own.
TEST(Videodec2, OddDisplayWidthMovieCopyStaysInItsFrame) {
    // The threadsafe style starts the test program afresh for the child, whereas a plain fork
    // would inherit a display size this process had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Must be set before the child starts, which takes its environment from here; 1153 is 9 x 128
    // + 1.
    ASSERT_EQ(setenv("QUARN_MOVIE_SIZE", "1153x648", 1), 0);
    // The child must reach its own exit with 0; a crash during the copy or a wrong size fails the
    // test.
    EXPECT_EXIT(DecodeAndExit(), testing::ExitedWithCode(0), "");
    // Removed again so that later tests and their children do not pick up this size.
    unsetenv("QUARN_MOVIE_SIZE");
}

} // namespace
