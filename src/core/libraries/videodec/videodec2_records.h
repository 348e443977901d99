/*
 * Pins down the byte layout of what the game and the decoder exchange: setup records, an access
 * unit going in, a frame buffer and its description coming back, and a block of picture details.
 * The static asserts hold each guest record to its size, and a number of fields to their offsets,
 * so that a changed type or order fails to compile instead of shifting data the game reads.
 * PictureInfoLayout is not a guest record but a table of offsets, with one instance for each
 * codec.
 */
#pragma once

#include <cstddef>

#include "common/types.h"

// The second video decoder library's guest records and error codes. Every
// record starts with its size, which the caller sets and the library checks.
namespace Libraries::Videodec2 {

inline constexpr s32 ORBIS_OK = 0;
// These literals have the top bit set and so do not fit a signed 32-bit number. The cast keeps the
// bits and yields a negative value, so a failure can be told from ORBIS_OK by its sign.
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_API_FAIL = static_cast<s32>(0x811d0100);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE = static_cast<s32>(0x811d0101);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER = static_cast<s32>(0x811d0102);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_DECODER_INSTANCE = static_cast<s32>(0x811d0103);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_MEMORY_POINTER = static_cast<s32>(0x811d0105);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_FRAME_BUFFER_SIZE = static_cast<s32>(0x811d0106);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_FRAME_BUFFER_POINTER = static_cast<s32>(0x811d0107);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE = static_cast<s32>(0x811d010d);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER = static_cast<s32>(0x811d010e);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_CONFIG_INFO = static_cast<s32>(0x811d0200);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_COMPUTE_PIPE_ID = static_cast<s32>(0x811d0201);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_COMPUTE_QUEUE_ID = static_cast<s32>(0x811d0202);
inline constexpr s32 ORBIS_VIDEODEC2_ERROR_CODEC_TYPE = static_cast<s32>(0x811d0204);

inline constexpr u32 kCodecTypeAvc = 1;
inline constexpr u32 kCodecTypeHevc = 0xee049;

// Sizes of the picture information block written after each picture's NV12 data.
inline constexpr u64 kAvcPictureInfoSize = 120;
// The HEVC block ends with its last crop field: 0xb4 + 4 = 0xb8, which is 184. The AVC block goes
// on after its own, which ends at 0x44 + 4 = 72 of 120 bytes.
inline constexpr u64 kHevcPictureInfoSize = 184;

struct OrbisVideodec2ComputeMemoryInfo {
    u64 this_size;
    u64 compute_memory_size;
    void* compute_memory;
};
static_assert(sizeof(OrbisVideodec2ComputeMemoryInfo) == 24);

struct OrbisVideodec2ComputeConfigInfo {
    u64 this_size;
    u16 compute_pipe_id;
    u16 compute_queue_id;
    u8 checks_reserved0;
    u8 reserved0;
    u16 reserved1;
};
static_assert(sizeof(OrbisVideodec2ComputeConfigInfo) == 16);
static_assert(offsetof(OrbisVideodec2ComputeConfigInfo, reserved0) == 0x0d);
static_assert(offsetof(OrbisVideodec2ComputeConfigInfo, reserved1) == 0x0e);

struct OrbisVideodec2DecoderConfigInfo {
    u64 this_size;
    u32 resource_type;
    u32 codec_type;
    u32 profile;
    u32 max_level;
    s32 max_frame_width;
    s32 max_frame_height;
    s32 max_dpb_frame_count;
    // Fills 0x24 to 0x27, so that the 64-bit address after it falls on 0x28 without hidden
    // padding.
    u32 reserved0;
    u64 extra_config_info_address;
    u64 reserved1[3];
};
static_assert(sizeof(OrbisVideodec2DecoderConfigInfo) == 72);
static_assert(offsetof(OrbisVideodec2DecoderConfigInfo, codec_type) == 0x0c);
static_assert(offsetof(OrbisVideodec2DecoderConfigInfo, max_level) == 0x14);
static_assert(offsetof(OrbisVideodec2DecoderConfigInfo, max_frame_width) == 0x18);
static_assert(offsetof(OrbisVideodec2DecoderConfigInfo, max_frame_height) == 0x1c);

struct OrbisVideodec2DecoderMemoryInfo {
    u64 this_size;
    u64 cpu_memory_size;
    void* cpu_memory;
    u64 gpu_memory_size;
    void* gpu_memory;
    u64 cpu_gpu_memory_size;
    void* cpu_gpu_memory;
    u64 max_frame_buffer_size;
    u32 frame_buffer_alignment;
    u32 reserved0;
};
static_assert(sizeof(OrbisVideodec2DecoderMemoryInfo) == 72);
static_assert(offsetof(OrbisVideodec2DecoderMemoryInfo, max_frame_buffer_size) == 0x38);
static_assert(offsetof(OrbisVideodec2DecoderMemoryInfo, frame_buffer_alignment) == 0x40);

struct OrbisVideodec2InputData {
    u64 this_size;
    void* au_data;
    u64 au_size;
    u64 pts;
    u64 dts;
    u64 attached_data;
};
static_assert(sizeof(OrbisVideodec2InputData) == 48);

struct OrbisVideodec2FrameBuffer {
    u64 this_size;
    void* frame_buffer;
    u64 frame_buffer_size;
    u8 is_accepted;
    // Rounds the record up to a multiple of 8: 24 + 1 + 7 = 32 bytes.
    u8 reserved[7];
};
static_assert(sizeof(OrbisVideodec2FrameBuffer) == 32);
static_assert(offsetof(OrbisVideodec2FrameBuffer, is_accepted) == 0x18);

// The record is 48 bytes; callers that know the later layout pass 56 and
// get the two trailing words too.
struct OrbisVideodec2OutputInfo {
    u64 this_size;
    u8 is_valid;
    u8 is_error_frame;
    u8 picture_count;
    u8 reserved0;
    u32 codec_type;
    u32 frame_width;
    u32 frame_pitch;
    u32 frame_height;
    u32 reserved1;
    void* frame_buffer;
    u64 frame_buffer_size;
    // This word and the next start at byte 48, just where the shorter record ends. Writing them
    // for a caller that passed kOutputInfoSize would overwrite whatever follows its record, so
    // this_size has to be looked at first.
    u32 frame_format;
    u32 frame_pitch_in_bytes;
};
static_assert(sizeof(OrbisVideodec2OutputInfo) == 56);
static_assert(offsetof(OrbisVideodec2OutputInfo, codec_type) == 0x0c);
static_assert(offsetof(OrbisVideodec2OutputInfo, frame_height) == 0x18);
static_assert(offsetof(OrbisVideodec2OutputInfo, frame_buffer) == 0x20);
static_assert(offsetof(OrbisVideodec2OutputInfo, frame_buffer_size) == 0x28);
static_assert(offsetof(OrbisVideodec2OutputInfo, frame_pitch_in_bytes) == 0x34);
inline constexpr u64 kOutputInfoSize = 48;
inline constexpr u64 kOutputInfoSizeV2 = 56;

// Offsets of the fields the library fills in a picture information block;
// every other byte of the block is 0.
struct PictureInfoLayout {
    // The size of the whole block in bytes; the four members after it are byte offsets into the
    // block, not crop amounts.
    u64 size;
    u32 crop_left;
    u32 crop_right;
    u32 crop_top;
    u32 crop_bottom;
};
// These four offsets hold for both codecs. The crop fields lie elsewhere in each block, which is
// why they come from a PictureInfoLayout.
inline constexpr u32 kPictureInfoValid = 0x08;
inline constexpr u32 kPictureInfoPts = 0x10;
inline constexpr u32 kPictureInfoDts = 0x18;
inline constexpr u32 kPictureInfoAttachedData = 0x20;
inline constexpr PictureInfoLayout kAvcPictureInfo{kAvcPictureInfoSize, 0x38, 0x3c, 0x40, 0x44};
inline constexpr PictureInfoLayout kHevcPictureInfo{kHevcPictureInfoSize, 0xa8, 0xac, 0xb0,
                                                    0xb4};

} // namespace Libraries::Videodec2
