#pragma once

#include <array>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/types.h"

// The state outside a shader's code that its translation reads: the runtime
// information of the stage and what the resource descriptors in guest memory
// say about formats, strides and swizzles. One compiled variant exists per
// distinct value. The element records are stored raw in the shader records on
// disk, so their layouts are a file format.
namespace Shader {

struct Info;
struct Profile;

struct VsAttribSpecialization {
    u32 divisor = 0;
    u8 num_class = 0; // 0 float, 1 signed integer, 2 unsigned integer
    AmdGpu::CompMapping dst_select{};
    // The AmdGpu::NumberConversion the translation applies to the loaded
    // value: formats of one class differ in it alone.
    u8 num_conversion = 0;
    std::array<u8, 2> padding{};

    bool operator==(const VsAttribSpecialization& other) const;
};
static_assert(sizeof(VsAttribSpecialization) == 12);
static_assert(offsetof(VsAttribSpecialization, num_conversion) == 9);

struct BufferSpecialization {
    u32 stride : 14 = 0;
    u32 is_formatted : 1 = 0;
    u32 swizzle_enable : 1 = 0;
    u32 data_format : 4 = 0;
    u32 : 2;
    u32 num_format : 3 = 0;
    u32 : 1;
    u32 index_stride : 2 = 0;
    u32 element_size : 2 = 0;
    u32 : 2;
    AmdGpu::CompMapping dst_select{};
    AmdGpu::NumberConversion num_conversion{};

    // The fields that matter for the binding: formats only for formatted
    // buffers, swizzle layout only when swizzling is on.
    bool operator==(const BufferSpecialization& other) const;
};
static_assert(sizeof(BufferSpecialization) == 12);

struct ImageSpecialization {
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    bool is_integer = false;
    bool is_storage = false;
    bool is_cube = false;
    bool is_srgb = false;
    AmdGpu::CompMapping dst_select{};
    AmdGpu::NumberConversion num_conversion{};
    u32 mip_levels = 0;

    bool operator==(const ImageSpecialization& other) const = default;
};
static_assert(sizeof(ImageSpecialization) == 24);
static_assert(offsetof(ImageSpecialization, dst_select) == 12);
static_assert(offsetof(ImageSpecialization, mip_levels) == 20);

// An fmask T#'s WIDTH and HEIGHT as stored (size minus one).
struct FMaskSpecialization {
    u32 width = 0;
    u32 height = 0;

    bool operator==(const FMaskSpecialization& other) const = default;
};
static_assert(sizeof(FMaskSpecialization) == 8);

struct SamplerSpecialization {
    u8 force_unnormalized : 1 = 0;
    u8 force_degamma : 1 = 0;
    u8 : 6;

    bool operator==(const SamplerSpecialization& other) const;
};
static_assert(sizeof(SamplerSpecialization) == 1);

// The key of one compiled variant (permutation) of a shader.
struct StageSpecialization {
    static constexpr std::size_t kMaxBitsetSize = 128;

    const Info* info = nullptr;
    RuntimeInfo runtime_info{};
    std::array<u64, 2> bitset{};
    std::optional<Gcn::FetchShaderData> fetch_shader_data;
    boost::container::small_vector<VsAttribSpecialization, 32> vs_attribs;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<FMaskSpecialization, 8> fmasks;
    boost::container::small_vector<SamplerSpecialization, 16> samplers;
    Backend::Bindings bindings{};

    StageSpecialization() = default;
    // Reads every resource descriptor of the stage through the info's
    // current user data.
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
                        Backend::Bindings bindings);

    // Becomes what the constructor makes of these, keeping the storage of
    // its lists: a key built for every draw allocates nothing.
    void Refresh(const Info& info, const RuntimeInfo& runtime_info, const Profile& profile,
                 Backend::Bindings bindings);
    // The same, with fetch_shader_data already parsed from this info (by
    // Gcn::ParseFetchShaderInto or Gcn::TryParseFetchShaderInto), which it
    // keeps: a caller that needed the parse first does not parse twice.
    void RefreshWithParsedFetch(const Info& info, const RuntimeInfo& runtime_info,
                                const Profile& profile, Backend::Bindings bindings);

    bool TestBit(std::size_t index) const {
        return index < kMaxBitsetSize && ((bitset[index / 64] >> (index % 64)) & 1) != 0;
    }
    void SetBit(std::size_t index) {
        bitset[index / 64] |= u64{1} << (index % 64);
    }
    bool AnyBitSet() const {
        return bitset[0] != 0 || bitset[1] != 0;
    }

    // Whether a compiled permutation keyed by `other` serves this state. Not
    // symmetric: only the resources valid in `other` are compared. A key with
    // no info equals nothing.
    bool operator==(const StageSpecialization& other) const;

private:
    // Refresh's two halves around the fetch-shader parse: the key's own
    // fields, then what the resource descriptors say.
    void Start(const Info& info, const RuntimeInfo& runtime_info, Backend::Bindings bindings);
    void ReadDescriptors(const Info& info);
};

// How a buffer or vertex attribute format is read, from the V#'s formats.
struct AdjustedNumberFormat {
    u32 num_format;
    AmdGpu::NumberConversion conversion;
    u8 num_class;
};
AdjustedNumberFormat AdjustBufferNumberFormat(u32 data_format, u32 num_format);

} // namespace Shader
