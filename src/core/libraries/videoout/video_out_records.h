/*
 * Fixes the binary layout of the records shared with the game, along with the result codes, limits
 * and event identifiers that go with them. Static assertions pin sizes and offsets, so a changed
 * field stops the build instead of shifting what the game reads. BufferAttributeGroup has no such
 * assertion.
 */
#pragma once

#include <cstddef>

#include "common/types.h"

// The records and result codes the game's display-library calls exchange.
// Each guest record is copied to and from guest memory as it stands.
namespace Libraries::VideoOut {

inline constexpr s32 ORBIS_OK = 0;
// The error codes have the top bit set, so as s32 they are negative and the cast is needed;
// ORBIS_OK is zero, which lets a caller test for failure with a plain "less than zero".
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE = static_cast<s32>(0x80290001);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS = static_cast<s32>(0x80290002);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH = static_cast<s32>(0x80290004);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE = static_cast<s32>(0x80290007);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO = static_cast<s32>(0x80290008);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY = static_cast<s32>(0x80290009);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX = static_cast<s32>(0x8029000A);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000B);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE = static_cast<s32>(0x8029000C);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT = static_cast<s32>(0x8029000D);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT = static_cast<s32>(0x8029000F);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED = static_cast<s32>(0x80290010);
inline constexpr s32 ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80290012);

inline constexpr s32 kMainPortHandle = 1;
inline constexpr u32 kMaxDisplayBuffers = 16;
inline constexpr u32 kMaxAttributeGroups = 4;
// A flip is refused once this many are pending.
inline constexpr s32 kMaxPendingFlips = 17;

// Kernel event identifiers of the display library.
inline constexpr u64 kFlipEventId = 6;
inline constexpr u64 kVblankEventId = 7;

// The values need the full unsigned 32-bit range, so the underlying type has to stay u32.
enum class PixelFormat : u32 {
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

// Eight 4-byte fields fill the first 32 bytes, so reserved1 falls on an 8-byte boundary without
// padding and the total is 40.
struct BufferAttribute {
    PixelFormat pixel_format;
    s32 tiling_mode;
    s32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);
static_assert(offsetof(BufferAttribute, pitch_in_pixel) == 20);
static_assert(offsetof(BufferAttribute, reserved1) == 32);

// A cleared attrib has pixel format 0, which is none of the named formats; is_occupied is what
// tells a used group from a free one.
struct BufferAttributeGroup {
    bool is_occupied = false;
    BufferAttribute attrib{};
};

// Six 8-byte fields take 48 bytes and four 4-byte fields the remaining 16, which gives 64 with no
// hidden padding.
struct FlipStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    s64 flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    s32 gc_queue_num;
    s32 flip_pending_num;
    s32 current_buffer;
    u32 reserved1;
};
static_assert(sizeof(FlipStatus) == 64);
static_assert(offsetof(FlipStatus, flip_arg) == 24);
static_assert(offsetof(FlipStatus, gc_queue_num) == 48);
static_assert(offsetof(FlipStatus, current_buffer) == 56);

struct SceVideoOutVblankStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    u64 reserved[2];
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);

// Packed to four bytes: the guest record is 44 bytes long.
#pragma pack(push, 4)
struct SceVideoOutResolutionStatus {
    // The fields add up to 16 + 8 + 4 + 16 = 44 bytes. With natural alignment the u64 would round
    // the size up to 48, and a whole-record copy would then run 4 bytes past the guest's record.
    u32 full_width;
    u32 full_height;
    u32 pane_width;
    u32 pane_height;
    u64 refresh_rate;
    f32 screen_size_in_inch;
    u8 reserved[16];
};
#pragma pack(pop)
static_assert(sizeof(SceVideoOutResolutionStatus) == 44);
static_assert(offsetof(SceVideoOutResolutionStatus, refresh_rate) == 16);
static_assert(offsetof(SceVideoOutResolutionStatus, screen_size_in_inch) == 24);

struct SceVideoOutColorSettings {
    f32 gamma;
};

// The output-mode record as far as it is read: its size and the byte that
// names the dynamic range.
struct Mode {
    // The members end at byte 7 and alignment makes sizeof 8, so sizeof(Mode) is not the length of
    // the full guest record.
    u32 size;
    u8 reserved[2];
    u8 dynamic_range;
};
static_assert(offsetof(Mode, dynamic_range) == 6);
inline constexpr u8 kModeAny = 0xFF;
inline constexpr u8 kModeHdr = 12;

struct SceVideoOutDeviceCapabilityInfo {
    u64 capability;
};
// A single bit (bit 7) of the capability word, to be combined and tested as a mask.
inline constexpr u64 kCapabilityHdr = 0x80;

} // namespace Libraries::VideoOut
