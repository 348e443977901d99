#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

// Resource bindings of a shader and where each descriptor comes from. The
// records are stored raw inside Shader::InfoPersistent.
namespace Shader {

struct Info;

enum class BufferType : u8 {
    Guest = 0,
    Flatbuf = 1,
    BdaPagetable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5,
    UserClipPlanes = 6,
};

// Marks a descriptor whose location the resource passes did not find.
inline constexpr u16 kMissingDwordIndex = 0xFFFF;

// How a buffer binding's base address is fixed up after the read.
enum class AddressMode : u8 {
    None = 0,
    PatchDword1 = 1,
    ProgramRelative = 2,
};

struct BufferResource {
    std::array<u32, 4> inline_dwords{};
    std::array<u16, 4> dword_index{};
    // Bit i: dword i comes from the flattened buffer at dword_index[i].
    u8 source_flags = 0;
    std::array<u8, 3> padding{};
    u32 access_types = 0;
    BufferType binding_kind = BufferType::Guest;
    u8 written = 0;
    u8 typed = 0;
    AddressMode address_mode = AddressMode::None;
    u32 address_patch = 0;
    u32 extra = 0;

    // The binding's V# for the current user data; the null buffer when it
    // cannot be located or does not look like a buffer.
    AmdGpu::Buffer GetSharp(const Info& info) const;
    bool IsSameBinding(const BufferResource& other) const;
    void MergeFrom(const BufferResource& other);
};
static_assert(sizeof(BufferResource) == 44);
static_assert(offsetof(BufferResource, dword_index) == 16);
static_assert(offsetof(BufferResource, source_flags) == 24);
static_assert(offsetof(BufferResource, access_types) == 28);
static_assert(offsetof(BufferResource, binding_kind) == 32);
static_assert(offsetof(BufferResource, address_mode) == 35);
static_assert(offsetof(BufferResource, address_patch) == 36);
static_assert(offsetof(BufferResource, extra) == 40);

// Image view kind that turns a cube into a 2D array.
inline constexpr u8 kViewCubeAsArray = 3;
// Image bind mode: one array element per mip level.
inline constexpr u16 kBindMipLevels = 1;

struct ImageResource {
    std::array<u32, 8> inline_dwords{};
    std::array<u16, 8> dword_index{};
    u8 source_flags = 0;
    // Filled by the resource passes.
    std::array<u8, 3> pass_bytes{};
    u8 depth = 0;
    u8 atomic = 0;
    u8 arrayed = 0;
    u8 written = 0;
    u8 four_dword = 0;
    u8 usage = 0;
    u8 key = 0;
    u8 padding0 = 0;
    u16 bind_mode = 0;
    u8 view_kind = 0;
    u8 padding1 = 0;

    AmdGpu::Image GetSharp(const Info& info) const;
    bool IsSameBinding(const ImageResource& other) const;
    void MergeFrom(const ImageResource& other);
};
static_assert(sizeof(ImageResource) == 64);
static_assert(offsetof(ImageResource, dword_index) == 32);
static_assert(offsetof(ImageResource, source_flags) == 48);
static_assert(offsetof(ImageResource, depth) == 52);
static_assert(offsetof(ImageResource, written) == 55);
static_assert(offsetof(ImageResource, four_dword) == 56);
static_assert(offsetof(ImageResource, key) == 58);
static_assert(offsetof(ImageResource, bind_mode) == 60);
static_assert(offsetof(ImageResource, view_kind) == 62);

// Fix-ups of a sampler's first dword after the read.
enum class SamplerPatch : u8 {
    None = 0,
    ClearAnisoUnlessProbed = 4,
    ClampWrap = 5,
    ClampMirrorXY = 6,
    ClearAniso = 7,
};

struct SamplerResource {
    std::array<u32, 4> inline_dwords{};
    std::array<u16, 4> dword_index{};
    u8 source_flags = 0;
    // 1 when the paired image is sampled with a depth compare.
    u8 depth_compare = 0;
    std::array<u8, 2> padding0{};
    SamplerPatch patch_kind = SamplerPatch::None;
    u8 padding1 = 0;
    // Flattened-buffer index of the dword ClearAnisoUnlessProbed tests.
    u16 aniso_probe_index = 0;
    u32 extra = 0;

    AmdGpu::Sampler GetSharp(const Info& info) const;
};
static_assert(sizeof(SamplerResource) == 36);
static_assert(offsetof(SamplerResource, source_flags) == 24);
static_assert(offsetof(SamplerResource, depth_compare) == 25);
static_assert(offsetof(SamplerResource, patch_kind) == 28);
static_assert(offsetof(SamplerResource, aniso_probe_index) == 30);
static_assert(offsetof(SamplerResource, extra) == 32);

// The flattened-buffer index of an fmask's T#.
struct FMaskResource {
    u16 dword_index = 0;
};
static_assert(sizeof(FMaskResource) == 2);

// Reads an image binding's eight T# dwords from their sources; false when a
// location is missing or lies outside the flattened words.
bool SharpFetch(const ImageResource& binding, std::span<const u32> flat, AmdGpu::Image& out);

// A fixed-capacity list stored raw: the entries, then a 64-bit count.
template <typename T, std::size_t Capacity>
struct BindingList {
    std::array<T, Capacity> entries{};
    u64 count = 0;

    // The list never grows past its capacity.
    T& push_back(const T& value) {
        if (count >= Capacity) {
            throw std::bad_alloc{};
        }
        entries[count] = value;
        return entries[count++];
    }
    std::size_t size() const {
        return static_cast<std::size_t>(count);
    }
    bool empty() const {
        return count == 0;
    }
    T& operator[](std::size_t index) {
        return entries[index];
    }
    const T& operator[](std::size_t index) const {
        return entries[index];
    }
    T* begin() {
        return entries.data();
    }
    T* end() {
        return entries.data() + count;
    }
    const T* begin() const {
        return entries.data();
    }
    const T* end() const {
        return entries.data() + count;
    }
};

// The push-constant block every stage receives ("AuxData", "push_data").
struct PushData {
    static constexpr u32 kNumUserData = 16;
    static constexpr u32 kNumBufferOffsets = 40;

    f32 xoffset;
    f32 yoffset;
    f32 xscale;
    f32 yscale;
    std::array<u32, kNumUserData> ud_regs;
    std::array<u8, kNumBufferOffsets> buf_offsets;
    u32 motion_param;
    u32 scene_size;

    // Byte offset of buffer binding `binding` (at most 39) below 256.
    void AddOffset(u32 binding, u32 offset);
};
static_assert(sizeof(PushData) == 128);
static_assert(offsetof(PushData, ud_regs) == 16);
static_assert(offsetof(PushData, buf_offsets) == 80);
static_assert(offsetof(PushData, motion_param) == 120);
static_assert(offsetof(PushData, scene_size) == 124);

namespace Backend {

// Binding counters carried from stage to stage of one pipeline.
struct Bindings {
    u32 unified = 0;
    u32 buffer = 0;
    u32 user_data = 0;
};
static_assert(sizeof(Bindings) == 12);

} // namespace Backend

} // namespace Shader
