/*
 * Declares the C entry points through which a caller creates, dispatches, queries and destroys a
 * model context, with the plain structs that cross that boundary. Requests travel as records that
 * begin with a ChainHeader, while the schedule and asset builders take sizes and fill a struct
 * owned by the caller. The constant blocks further down are laid out for shaders. Field order and
 * width are part of the contract in the checked structs, and the static_asserts stop the build
 * when an edit moves a checked field.
 */
#pragma once

// The FSR 4 model context for the v07 INT8 model: its resources, the per-frame
// dispatch of the sixteen passes through the backend's jobs, the presets, the
// asset set of model files, the dispatch schedules and the jitter queries.

#include <cstddef>
#include <cstdint>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_backend.h"

namespace Fsr4 {

inline constexpr std::uint64_t kCreateRecordType = 0x10000;
inline constexpr std::uint64_t kDispatchRecordType = 0x10001;
inline constexpr std::uint64_t kPhaseCountQueryType = 0x10004;
inline constexpr std::uint64_t kJitterOffsetQueryType = 0x10005;
// Success is zero, so a status has to be compared with kModelOk and not tested as a boolean. The
// bool builders at the end of the header have the opposite sense.
inline constexpr std::uint32_t kModelOk = 0;
inline constexpr std::uint32_t kModelFailed = 1;
inline constexpr std::uint32_t kModelBadArgument = 6;
inline constexpr std::uint64_t kInitializerSize = 89'216;
inline constexpr std::uint64_t kPreWeightsSize = 1024;

// Sits at offset 0 of the description and query records, so the address of a record can be passed
// as the address of its header and cast back once the type is known.
struct ChainHeader {
    std::uint64_t type;
    const ChainHeader* next;
};

struct ContextDescription {
    ChainHeader header;
    std::uint32_t flags;
    std::uint32_t max_render_width;
    std::uint32_t max_render_height;
    std::uint32_t max_output_width;
    std::uint32_t max_output_height;
};
// Eight bytes of type and eight of pointer put the first payload field at 16, which holds only
// where pointers are 64 bits wide.
static_assert(offsetof(ContextDescription, flags) == 16);

struct DispatchDescription {
    ChainHeader header;
    VkCommandBuffer command_buffer;
    Registration colour;
    Registration depth;
    Registration motion;
    // Keeps output in place: motion starts at 0x78 and a Registration takes 0x30 bytes, so these
    // three fill 0xa8 up to 0x138.
    Registration unused[3];
    Registration output;
    float jitter[2];
    float motion_scale[2];
    std::uint32_t render_size[2];
    std::uint32_t output_size[2];
    std::uint8_t sharpen;
    std::uint8_t auto_exposure;
    std::uint8_t reserved[2];
    float sharpness;
    std::uint32_t reserved2;
    float pre_exposure;
    std::uint8_t reset;
    // Fills the bytes from 0x199 to 0x1a0, so the struct ends on an 8-byte boundary without hidden
    // padding.
    std::uint8_t reserved3[7];
};
static_assert(offsetof(DispatchDescription, command_buffer) == 0x10);
static_assert(offsetof(DispatchDescription, colour) == 0x18);
static_assert(offsetof(DispatchDescription, depth) == 0x48);
static_assert(offsetof(DispatchDescription, motion) == 0x78);
static_assert(offsetof(DispatchDescription, output) == 0x138);
static_assert(offsetof(DispatchDescription, jitter) == 0x168);
static_assert(offsetof(DispatchDescription, motion_scale) == 0x170);
static_assert(offsetof(DispatchDescription, render_size) == 0x178);
static_assert(offsetof(DispatchDescription, output_size) == 0x180);
static_assert(offsetof(DispatchDescription, sharpen) == 0x188);
static_assert(offsetof(DispatchDescription, auto_exposure) == 0x189);
static_assert(offsetof(DispatchDescription, sharpness) == 0x18c);
static_assert(offsetof(DispatchDescription, pre_exposure) == 0x194);
static_assert(offsetof(DispatchDescription, reset) == 0x198);

struct PhaseCountQuery {
    ChainHeader header;
    std::uint32_t render_width;
    std::uint32_t output_width;
    // The chain is passed as const, so the answer leaves through this pointer and not through a
    // field of the record.
    std::int32_t* result;
};
static_assert(offsetof(PhaseCountQuery, result) == 24);

struct JitterOffsetQuery {
    ChainHeader header;
    std::int32_t index;
    std::int32_t phase_count;
    float* x;
    float* y;
};
static_assert(offsetof(JitterOffsetQuery, x) == 24 && offsetof(JitterOffsetQuery, y) == 32);

inline constexpr std::uint32_t kAssetNames = 18;
inline constexpr std::uint32_t kAssetNameSize = 96;

struct AssetSet {
    std::uint32_t preset;
    char tier[5];
    // Explicit bytes that bring the names to offset 12 (4 + 5 + 3). With 18 names of 96 bytes the
    // struct comes to 1740.
    char padding[3];
    char names[kAssetNames][kAssetNameSize];
};
static_assert(offsetof(AssetSet, names) == 12);
static_assert(sizeof(AssetSet) == 1740);

// Asset slots of the two blobs and of the sharpening and exposure passes.
inline constexpr std::uint32_t kInitializerAsset = 14;
inline constexpr std::uint32_t kPreWeightsAsset = 15;
inline constexpr std::uint32_t kRcasAsset = 16;
// Slots index AssetSet::names, so this highest one has to stay below kAssetNames.
inline constexpr std::uint32_t kSpdAsset = 17;

struct Dot4Schedule {
    std::uint32_t width8;
    std::uint32_t height8;
    std::uint32_t groups[15][3];
};

struct SpdSchedule {
    std::uint32_t groups[3];
    std::uint32_t total;
    std::uint32_t mips;
};

// The 104-byte constant block of the pre and post passes.
struct MainConstants {
    float inverse_output[2];
    float output_over_render[2];
    float render_over_output[2];
    float jitter[2];
    float motion_scale[2];
    float max_output[2];
    float max_render[2];
    float zero[2];
    // Eight float pairs come before this, which gives the checked offset 0x40.
    std::uint32_t size8[2];
    std::uint32_t reset;
    // Starts at 0x4c and so straddles a 16-byte row. Usual constant buffer packing would move a
    // two-component vector declared here, so the shader side has to match this offset by other
    // means.
    std::uint32_t render[2];
    float pre_exposure;
    float previous_pre_exposure;
    std::uint32_t sharpen;
    float sharpness;
    float zero2;
};
static_assert(sizeof(MainConstants) == 104);
static_assert(offsetof(MainConstants, size8) == 0x40);
static_assert(offsetof(MainConstants, pre_exposure) == 0x54);
static_assert(offsetof(MainConstants, sharpness) == 0x60);

// Two 16-byte rows. The mip count comes before the group total here, the reverse of SpdSchedule,
// so the two cannot be copied as one block.
struct SpdConstants {
    std::uint32_t mips;
    std::uint32_t total_groups;
    std::uint32_t zero[2];
    float inverse_render[2];
    float pre_exposure;
    float zero2;
};
static_assert(sizeof(SpdConstants) == 32);

struct RcasConstants {
    float a;
    std::uint32_t a_half2;
    std::uint32_t zero[2];
    float pre_exposure;
    std::uint32_t zero2[3];
};
static_assert(sizeof(RcasConstants) == 32);

RcasConstants MakeRcasConstants(float sharpness, float pre_exposure);

// Only declared, so users of this header can hold a pointer to a context but cannot depend on its
// layout.
struct ModelContext;

} // namespace Fsr4

extern "C" {
void ffxFsr4V07SetBackendInterface(const Fsr4::InterfaceTable* table);
std::uint32_t ffxFsr4V07CreateContext(Fsr4::ModelContext** out, const Fsr4::ChainHeader* chain);
std::uint32_t ffxFsr4V07DestroyContext(Fsr4::ModelContext** context);
std::uint32_t ffxFsr4V07Dispatch(Fsr4::ModelContext** context, const Fsr4::ChainHeader* chain);
std::uint32_t ffxFsr4V07Query(const void* context, const Fsr4::ChainHeader* chain);
std::uint32_t ffxFsr4V07Configure(const void*);
std::uint32_t ffxFsr4GetDebugResource(Fsr4::ModelContext** context, std::uint32_t which,
                                      void* out);
std::uint32_t ffxFsr4SelectModelPreset(std::uint32_t render_width, std::uint32_t output_width,
                                       std::uint32_t force_dynamic);
const char* ffxFsr4ModelPresetName(std::uint32_t preset);
const char* ffxFsr4V07SelectAssetTier(std::uint32_t width, std::uint32_t height);
bool ffxFsr4V07BuildAssetSet(std::uint32_t preset, std::uint32_t width, std::uint32_t height,
                             Fsr4::AssetSet* out);
std::uint64_t ffxFsr4GetDot4ScratchSize(std::uint32_t width, std::uint32_t height);
bool ffxFsr4BuildDot4Schedule(std::uint32_t width, std::uint32_t height,
                              Fsr4::Dot4Schedule* out);
bool ffxFsr4BuildSpdSchedule(std::uint32_t width, std::uint32_t height, Fsr4::SpdSchedule* out);
}
