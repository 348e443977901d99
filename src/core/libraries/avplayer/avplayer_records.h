/*
 * Plain structs, enums and result codes that pass between the game's memory and the player, so
 * field order, widths and padding are a contract. The static_asserts pin many of the sizes and
 * offsets, and a field that moves then breaks the build. Settings and callbacks come in through
 * the init records, each callback table pairing an object_ptr with functions that take an object
 * first. Stream descriptions and frame descriptions go back out, with unions for the parts that
 * depend on the kind of stream.
 */
#pragma once

#include <cstddef>

#include "common/types.h"

// The records the game and the movie player exchange, laid out as in game
// memory. Function pointers are the game's own code, called natively.
namespace Libraries::AvPlayer {

inline constexpr u32 kErrorInvalidParams = 0x806a0001;
inline constexpr u32 kErrorOperationFailed = 0x806a0002;
inline constexpr u32 kErrorNotSupported = 0x806a0004;
inline constexpr u32 kWarningLooping = 0x806a00a1;

using AllocateFunction = void* (*)(void* object, u32 alignment, u32 size);
using DeallocateFunction = void (*)(void* object, void* memory);
using OpenFunction = s32 (*)(void* object, const char* path);
using CloseFunction = s32 (*)(void* object);
using ReadOffsetFunction = s32 (*)(void* object, u8* buffer, u64 position, u32 length);
using SizeFunction = u64 (*)(void* object);
using EventCallback = void (*)(void* object, s32 event_id, s32 source_id, void* event_data);

struct AvPlayerMemAllocator {
    void* object_ptr;
    AllocateFunction allocate;
    DeallocateFunction deallocate;
    AllocateFunction allocate_texture;
    DeallocateFunction deallocate_texture;
};
static_assert(sizeof(AvPlayerMemAllocator) == 40);

// A null open tells AvPlayerSource::Init that the game supplies no file functions, and the movie
// is then opened from a translated host path.
struct AvPlayerFileReplacement {
    void* object_ptr;
    OpenFunction open;
    CloseFunction close;
    ReadOffsetFunction read_offset;
    SizeFunction size;
};
static_assert(sizeof(AvPlayerFileReplacement) == 40);

struct AvPlayerEventReplacement {
    void* object_ptr;
    EventCallback event_callback;
};
static_assert(sizeof(AvPlayerEventReplacement) == 16);

struct AvPlayerInitData {
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    u32 debug_level;
    u32 base_priority;
    // AvPlayerSource::Init clamps this to 2..16, so 0 becomes 2 and 40 becomes 16.
    s32 num_output_video_framebuffers;
    u8 auto_start;
    u8 reserved[3];
    const char* default_language;
};
static_assert(sizeof(AvPlayerInitData) == 0x78);
static_assert(offsetof(AvPlayerInitData, num_output_video_framebuffers) == 0x68);
static_assert(offsetof(AvPlayerInitData, auto_start) == 0x6C);
static_assert(offsetof(AvPlayerInitData, default_language) == 0x70);

struct AvPlayerInitDataEx {
    u64 this_size;
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    const char* default_language;
    // Fills 0x70 up to 0xA4, which is 52 bytes, so that the framebuffer count lands on its
    // asserted offset. Any field carved out of it must shrink it by the same number of bytes.
    u8 unread[0xA4 - 0x70];
    s32 num_output_video_framebuffers;
    u8 auto_start;
    u8 reserved[7];
};
static_assert(offsetof(AvPlayerInitDataEx, memory_replacement) == 0x08);
static_assert(offsetof(AvPlayerInitDataEx, file_replacement) == 0x30);
static_assert(offsetof(AvPlayerInitDataEx, event_replacement) == 0x58);
static_assert(offsetof(AvPlayerInitDataEx, default_language) == 0x68);
static_assert(offsetof(AvPlayerInitDataEx, num_output_video_framebuffers) == 0xA4);
static_assert(offsetof(AvPlayerInitDataEx, auto_start) == 0xA8);

struct AvPlayerPostInitData {
    u8 data[132];
};

enum class AvPlayerSourceType : u32 {
    Unknown = 0,
    FileMp4 = 1,
    Hls = 8,
};

struct AvPlayerSourceDetails {
    const char* uri;
    u32 uri_length;
    // uri and uri_length end at 0x0C; these 68 bytes carry source_type to 0x50.
    u8 reserved1[0x50 - 0x0C];
    AvPlayerSourceType source_type;
    u8 reserved2[44];
};
static_assert(offsetof(AvPlayerSourceDetails, uri_length) == 0x08);
static_assert(offsetof(AvPlayerSourceDetails, source_type) == 0x50);

enum class AvPlayerStreamType : u32 {
    Video = 0,
    Audio = 1,
    TimedText = 2,
    Unknown = 3,
};

struct AvPlayerVideoDetails {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    // Three letters and a closing zero, as CopyLanguage writes them.
    char language_code[4];
};

struct AvPlayerAudioDetails {
    u16 channel_count;
    u8 reserved[2];
    u32 sample_rate;
    u32 size;
    char language_code[4];
};

struct AvPlayerTimedTextDetails {
    char language_code[4];
    u16 text_size;
    u16 font_size;
};

// AvPlayerStreamInfo::type says which member is valid. The timed text member fills only 8 of the
// 16 bytes, and raw spans them all.
union AvPlayerStreamDetails {
    AvPlayerVideoDetails video;
    AvPlayerAudioDetails audio;
    AvPlayerTimedTextDetails subs;
    u8 raw[16];
};
static_assert(sizeof(AvPlayerStreamDetails) == 16);

struct AvPlayerStreamInfo {
    AvPlayerStreamType type;
    u32 reserved;
    AvPlayerStreamDetails details;
    u64 duration;
    u64 start_time;
};
static_assert(sizeof(AvPlayerStreamInfo) == 40);

struct AvPlayerFrameDetailsVideo {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    u32 reserved;
};

struct AvPlayerFrameDetailsAudio {
    u16 channel_count;
    u16 reserved;
    u32 sample_rate;
    u32 size;
    u32 reserved2;
};

struct AvPlayerFrameInfo {
    u8* data;
    u64 reserved;
    u64 timestamp;
    union {
        AvPlayerFrameDetailsVideo video;
        AvPlayerFrameDetailsAudio audio;
    } details;
};
static_assert(sizeof(AvPlayerFrameInfo) == 40);

// Audio frames travel in this record too: the 16 bytes from width on then hold an
// AvPlayerFrameDetailsAudio, which GetAudioData copies out. Moving width, height, aspect_ratio or
// reserved2 would break that copy.
struct AvPlayerFrameInfoEx {
    u8* data;
    u8 reserved[8];
    u64 timestamp;
    u32 width;
    u32 height;
    f32 aspect_ratio;
    u8 reserved2[8];
    u32 crop_left;
    u32 crop_right;
    u32 crop_top;
    u32 crop_bottom;
    u32 pitch;
    u8 luma_bit_depth;
    u8 chroma_bit_depth;
    // The bit depths end at 0x42, and 38 more bytes bring the record to 0x68.
    u8 reserved3[38];
};
static_assert(sizeof(AvPlayerFrameInfoEx) == 0x68);
static_assert(offsetof(AvPlayerFrameInfoEx, crop_left) == 0x2C);
static_assert(offsetof(AvPlayerFrameInfoEx, pitch) == 0x3C);
static_assert(offsetof(AvPlayerFrameInfoEx, luma_bit_depth) == 0x40);

enum class AvPlayerAvSyncMode : u32 {
    Default = 0,
    None = 1,
};

enum class AvPlayerEvents : u32 {
    StateStop = 0x01,
    StateReady = 0x02,
    StatePlay = 0x03,
    StatePause = 0x04,
    StateBuffering = 0x05,
    TimedTextDelivery = 0x10,
    WarningId = 0x20,
    Encryption = 0x30,
    DrmError = 0x40,
};

} // namespace Libraries::AvPlayer
