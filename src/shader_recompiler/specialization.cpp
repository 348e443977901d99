/*
 * Builds and compares the key that picks a compiled variant of a shader. Start copies the caller's
 * state and empties the lists, the fetch shader is parsed unless the caller has already done so,
 * and ReadDescriptors then turns each descriptor into a small record, with formats rewritten to
 * the ones the translation uses. Buffers, images and fmasks also share one bitset that marks which
 * of them had a descriptor. The comparison finds resources through the bits of the stored key, so
 * both sides must have been filled in the same order.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/in_pieces.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"

namespace Shader {

namespace {

// Keeps the low 38 bits of base_address; an image or fmask whose masked address is zero counts as
// unbound and gets no bit.
constexpr u64 kImageAddressMask = (u64{1} << 38) - 1;

// For these data formats number format 0 is loaded as an unsigned integer and converted by the
// shader, instead of being read as a normalised value directly.
bool Is32BitDataFormat(u32 data_format) {
    return data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14;
}

// SNORM_OGL reads signed integers as normalised values of their width.
AmdGpu::NumberConversion SnormOglConversion(u32 data_format) {
    switch (data_format) {
    case 1:
    case 3:
    case 10:
        return AmdGpu::NumberConversion::Sint8AsSnormNz;
    case 2:
    case 5:
    case 12:
        return AmdGpu::NumberConversion::Sint16AsSnormNz;
    default:
        return AmdGpu::NumberConversion::None;
    }
}

u8 SelectByte(u64 select) {
    return static_cast<u8>(select);
}

// The V#'s selects with the swaps of the formats whose data format is
// recorded as another one.
AmdGpu::CompMapping AdjustedSelects(const AmdGpu::Buffer& sharp) {
    // Each select is narrowed to one byte, in x, y, z, w order, because the bit_cast at the end
    // needs exactly the bytes of a CompMapping.
    std::array<u8, 4> selects{SelectByte(sharp.dst_sel_x), SelectByte(sharp.dst_sel_y),
                              SelectByte(sharp.dst_sel_z), SelectByte(sharp.dst_sel_w)};
    const u32 data_format = static_cast<u32>(sharp.data_format);
    // These formats read Red wherever the descriptor asks for Alpha: (Red, Red, Red, Alpha)
    // becomes four Reds.
    if (data_format == 1 || data_format == 2 || data_format == 4) {
        for (u8& select : selects) {
            if (select == static_cast<u8>(AmdGpu::CompSwizzle::Alpha)) {
                select = static_cast<u8>(AmdGpu::CompSwizzle::Red);
            }
        }
    } else if (data_format == 7) {
        // Paired with AdjustedBufferDataFormat, which records 7 as 6; changing one without the
        // other would put the first and third components in each other's place.
        std::swap(selects[0], selects[2]);
    } else if (data_format == 8) {
        // The same pairing for 8, which is recorded as 9: selects (a, b, c, d) become (d, c, b,
        // a).
        std::reverse(selects.begin(), selects.end());
    }
    return std::bit_cast<AmdGpu::CompMapping>(selects);
}

// The result goes into the 4-bit data_format field of BufferSpecialization, so a new mapping must
// stay at or below 15.
u32 AdjustedBufferDataFormat(u32 data_format) {
    if (data_format == 7) {
        return 6;
    }
    if (data_format == 8) {
        return 9;
    }
    return data_format;
}

// Expects a descriptor with records; ReadDescriptors leaves the default record for an empty one.
// The data format itself is not stored, only the class, conversion and selects that follow from
// it.
VsAttribSpecialization MakeAttrib(const Gcn::VertexAttribute& attribute,
                                  const AmdGpu::Buffer& sharp, const RuntimeInfo& runtime_info) {
    VsAttribSpecialization spec{};
    switch (attribute.index_vgpr) {
    case 0:
        spec.divisor = 0;
        break;
    // The two step rates come from the runtime information, so that must be copied into the key
    // before the attributes are read.
    case 1:
        spec.divisor = runtime_info.sw_info.vertex.step_rate_0;
        break;
    case 2:
        spec.divisor = runtime_info.sw_info.vertex.step_rate_1;
        break;
    default:
        spec.divisor = 1;
        break;
    }
    const AdjustedNumberFormat adjusted = AdjustBufferNumberFormat(
        static_cast<u32>(sharp.data_format), static_cast<u32>(sharp.num_format));
    spec.num_class = adjusted.num_class;
    spec.num_conversion = static_cast<u8>(adjusted.conversion);
    spec.dst_select = AdjustedSelects(sharp);
    return spec;
}

BufferSpecialization MakeBuffer(const BufferResource& resource, const AmdGpu::Buffer& sharp) {
    BufferSpecialization spec{};
    spec.stride = static_cast<u32>(sharp.stride);
    spec.is_formatted = resource.typed != 0 ? 1 : 0;
    spec.swizzle_enable = static_cast<u32>(sharp.swizzle_enable);
    // An untyped buffer leaves the format fields at zero, so buffers that differ in format alone
    // share one variant.
    if (spec.is_formatted) {
        const u32 data_format = static_cast<u32>(sharp.data_format);
        const AdjustedNumberFormat adjusted =
            AdjustBufferNumberFormat(data_format, static_cast<u32>(sharp.num_format));
        spec.data_format = AdjustedBufferDataFormat(data_format);
        spec.num_format = adjusted.num_format;
        spec.dst_select = AdjustedSelects(sharp);
        spec.num_conversion = adjusted.conversion;
    }
    if (spec.swizzle_enable) {
        spec.index_stride = static_cast<u32>(sharp.index_stride);
        spec.element_size = static_cast<u32>(sharp.element_size);
    }
    return spec;
}

AmdGpu::ImageType AdjustedImageType(AmdGpu::ImageType type, bool arrayed) {
    using AmdGpu::ImageType;
    // Handled before the arrayed test, so a cube becomes a 2D array even for a resource not marked
    // arrayed; MakeImage keeps the difference in is_cube.
    if (type == ImageType::Cube) {
        return ImageType::Color2DArray;
    }
    if (arrayed) {
        return type;
    }
    // A resource that is not arrayed loses the array part of the descriptor's type, so
    // Color2DArray becomes Color2D. Types without an array form pass through.
    switch (type) {
    case ImageType::Color1DArray:
        return ImageType::Color1D;
    case ImageType::Color2DArray:
        return ImageType::Color2D;
    case ImageType::Color2DMsaaArray:
        return ImageType::Color2DMsaa;
    default:
        return type;
    }
}

// Gives the number format that decides is_integer and is_srgb, while ImageConversion works from
// the descriptor's own one. For number format 2 this returns 4 and ImageConversion returns
// UintAsUscaled: the image is read as integers and then converted.
u32 AdjustedImageNumberFormat(u32 data_format, u32 num_format) {
    if (num_format == 6) {
        return 5;
    }
    if (num_format <= 7) {
        return AdjustBufferNumberFormat(data_format, num_format).num_format;
    }
    // Data formats 38 to 40 turn 9 into 0, so MakeImage leaves is_srgb false for them; the others
    // keep 9.
    if (num_format == 9) {
        return data_format >= 38 && data_format <= 40 ? 0 : 9;
    }
    if (num_format == 10) {
        return 0;
    }
    return num_format;
}

// For number formats 0, 2, 3 and 6 this gives the same conversions as AdjustBufferNumberFormat,
// and the two must change together. The cases 9 and 10 are handled for images only.
AmdGpu::NumberConversion ImageConversion(u32 data_format, u32 num_format) {
    using AmdGpu::NumberConversion;
    switch (num_format) {
    case 0:
        return Is32BitDataFormat(data_format) ? NumberConversion::Uint32AsUnorm
                                              : NumberConversion::None;
    case 2:
        return NumberConversion::UintAsUscaled;
    case 3:
        return NumberConversion::SintAsSscaled;
    case 6:
        return SnormOglConversion(data_format);
    case 9:
        return data_format == 40 ? NumberConversion::SrgbAsLinear : NumberConversion::None;
    case 10:
        return NumberConversion::UnormAsUbnorm;
    default:
        return NumberConversion::None;
    }
}

ImageSpecialization MakeImage(const ImageResource& resource, const AmdGpu::Image& sharp,
                              const Info& info) {
    ImageSpecialization spec{};
    const u32 data_format = static_cast<u32>(sharp.data_format);
    const u32 num_format = static_cast<u32>(sharp.num_format);
    const auto type = static_cast<AmdGpu::ImageType>(sharp.type);
    spec.type = AdjustedImageType(type, resource.arrayed != 0);
    const u32 adjusted = AdjustedImageNumberFormat(data_format, num_format);
    // Tested on the adjusted format, so scaled formats and 32-bit normalised ones count as integer
    // too: data format 4 with number format 0 is adjusted to 4.
    spec.is_integer = adjusted == 4 || adjusted == 5;
    spec.is_storage = resource.written != 0;
    spec.is_cube = type == AmdGpu::ImageType::Cube;
    // Storage images record the swizzle and sampled ones record is_srgb. The field that is not
    // recorded keeps its default, so a difference there does not split variants.
    if (spec.is_storage) {
        spec.dst_select = sharp.DstSelect();
    } else {
        spec.is_srgb = adjusted == 9;
    }
    spec.num_conversion = ImageConversion(data_format, num_format);
    // Only the kBindMipLevels mode makes the level count part of the key; elsewhere it stays 1
    // whatever the descriptor holds.
    spec.mip_levels = 1;
    if (resource.bind_mode == kBindMipLevels) {
        const AmdGpu::Image again = resource.GetSharp(info);
        const u32 base = static_cast<u32>(again.base_level);
        const u32 last = static_cast<u32>(again.last_level);
        // Both ends are included: base 2 and last 5 give 4 levels. A last level below the base
        // gives 1, because the unsigned subtraction would wrap.
        spec.mip_levels = last < base ? 1 : last - base + 1;
    }
    return spec;
}

// An fmask T# sits in the user data (or the flattened words after it) at the
// resource's index; one that does not fit reads as no descriptor.
AmdGpu::Image ReadFMaskSharp(const FMaskResource& resource, const Info& info) {
    const std::span<const u32> words = info.CurrentFlatWords();
    AmdGpu::Image sharp{};
    constexpr std::size_t kDwords = sizeof(AmdGpu::Image) / sizeof(u32);
    // The index is widened before the addition so that a large one cannot wrap around and pass the
    // bound. When the test fails, sharp stays zeroed and its address reads as unbound.
    if (std::size_t{resource.dword_index} + kDwords <= words.size()) {
        std::memcpy(&sharp, words.data() + resource.dword_index, sizeof(sharp));
    }
    return sharp;
}

// A sampler counts as unbound only when all its bytes are zero; it then keeps the default record.
bool IsZero(const AmdGpu::Sampler& sharp) {
    const auto bytes = std::bit_cast<std::array<u8, sizeof(AmdGpu::Sampler)>>(sharp);
    return std::all_of(bytes.begin(), bytes.end(), [](u8 byte) { return byte == 0; });
}

void RefreshTessellationInfo(const Info& info, RuntimeInfo& runtime_info) {
    TessellationDataConstantBuffer constants{};
    info.ReadTessConstantBuffer(constants);
    if (info.sw_stage == SwStage::TessellationControl) {
        auto& tcs = runtime_info.sw_info.tess_control;
        tcs.input_cp_stride = constants.hs_cp_stride;
        tcs.output_cp_stride = constants.ls_stride;
        tcs.output_base = constants.hs_output_base;
    } else {
        runtime_info.sw_info.tess_eval.tess_type = constants.hs_cp_stride;
    }
}

// Order counts: the same attributes in another sequence are a different fetch shader. The sizes
// are compared first so that one index is valid on both sides.
bool SameFetchShader(const Gcn::FetchShaderData& left, const Gcn::FetchShaderData& right) {
    if (left.attributes.size() != right.attributes.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.attributes.size(); ++i) {
        if (!left.attributes[i].IsSameAttribute(right.attributes[i])) {
            return false;
        }
    }
    return left.vertex_offset_sgpr == right.vertex_offset_sgpr &&
           left.instance_offset_sgpr == right.instance_offset_sgpr;
}

} // namespace

// Returns the number format to read with, the conversion to apply afterwards and the class of the
// loaded value. Data format 4 with number format 0 gives {4, Uint32AsUnorm, 2}, an unsigned load
// and a conversion, while data format 10 gives {0, None, 0} and needs neither.
AdjustedNumberFormat AdjustBufferNumberFormat(u32 data_format, u32 num_format) {
    using AmdGpu::NumberConversion;
    const bool wide = Is32BitDataFormat(data_format);
    switch (num_format) {
    case 0:
        return wide ? AdjustedNumberFormat{4, NumberConversion::Uint32AsUnorm, 2}
                    : AdjustedNumberFormat{0, NumberConversion::None, 0};
    case 1:
        return {1, NumberConversion::None, 0};
    case 2:
        return {4, NumberConversion::UintAsUscaled, 2};
    case 3:
        return {5, NumberConversion::SintAsSscaled, 1};
    case 4:
        return {4, NumberConversion::None, 2};
    case 5:
        return {5, NumberConversion::None, 1};
    case 6:
        return {5, SnormOglConversion(data_format), 1};
    // Number format 7 and anything above it read as float, except with data format 1, which reads
    // as an unsigned integer. The 7 returned is also the largest value the 3-bit num_format field
    // can hold.
    default:
        return data_format == 1 ? AdjustedNumberFormat{4, NumberConversion::None, 2}
                                : AdjustedNumberFormat{7, NumberConversion::None, 0};
    }
}

bool VsAttribSpecialization::operator==(const VsAttribSpecialization& other) const {
    return divisor == other.divisor && num_class == other.num_class &&
           dst_select == other.dst_select && num_conversion == other.num_conversion;
}

bool BufferSpecialization::operator==(const BufferSpecialization& other) const {
    if (stride != other.stride || is_formatted != other.is_formatted ||
        swizzle_enable != other.swizzle_enable) {
        return false;
    }
    // The flags were found equal above, so testing this side's flag is enough to know that the
    // fields behind it count for both.
    if (is_formatted &&
        (data_format != other.data_format || num_format != other.num_format ||
         dst_select != other.dst_select || num_conversion != other.num_conversion)) {
        return false;
    }
    if (swizzle_enable &&
        (index_stride != other.index_stride || element_size != other.element_size)) {
        return false;
    }
    return true;
}

bool SamplerSpecialization::operator==(const SamplerSpecialization& other) const {
    return std::bit_cast<u8>(*this) == std::bit_cast<u8>(other);
}

StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_,
                                         const Profile& profile, Backend::Bindings bindings_) {
    Refresh(info_, runtime_info_, profile, bindings_);
}

void StageSpecialization::Refresh(const Info& info_, const RuntimeInfo& runtime_info_,
                                  const Profile&, Backend::Bindings bindings_) {
    Start(info_, runtime_info_, bindings_);
    // Must come before ReadDescriptors, which walks the parsed attributes of a vertex stage.
    Gcn::ParseFetchShaderInto(info_, fetch_shader_data);
    ReadDescriptors(info_);
}

void StageSpecialization::RefreshWithParsedFetch(const Info& info_,
                                                 const RuntimeInfo& runtime_info_,
                                                 const Profile&, Backend::Bindings bindings_) {
    Start(info_, runtime_info_, bindings_);
    ReadDescriptors(info_);
}

// Resets every member except fetch_shader_data, which RefreshWithParsedFetch relies on finding as
// the caller left it.
void StageSpecialization::Start(const Info& info_, const RuntimeInfo& runtime_info_,
                                Backend::Bindings bindings_) {
    // Only a pointer is kept, so the info must outlive the key: the comparison reads
    // user_data_used through it.
    info = &info_;
    Common::CopyInPieces(runtime_info, runtime_info_);
    bindings = bindings_;
    bitset = {};
    vs_attribs.clear();
    buffers.clear();
    images.clear();
    fmasks.clear();
    samplers.clear();
}

void StageSpecialization::ReadDescriptors(const Info& info_) {
    if (info_.sw_stage == SwStage::Vertex && fetch_shader_data) {
        for (const Gcn::VertexAttribute& attribute : fetch_shader_data->attributes) {
            // The record is added before the descriptor is tested, here and in the loops below, so
            // that an index into the list is also the index of the resource.
            VsAttribSpecialization& spec = vs_attribs.emplace_back();
            const AmdGpu::Buffer sharp = attribute.GetSharp(info_);
            if (sharp.num_records != 0) {
                spec = MakeAttrib(attribute, sharp, runtime_info);
            }
        }
    }
    // One bit position runs through buffers, images and fmasks. With 2 buffers and 3 images, image
    // 1 has bit 3 and fmask 0 has bit 5. operator== works out the same positions, so the order of
    // these loops must not change alone.
    std::size_t bit = 0;
    for (const BufferResource& resource : info_.buffers) {
        BufferSpecialization& spec = buffers.emplace_back();
        const AmdGpu::Buffer sharp = resource.GetSharp(info_);
        if (sharp.num_records != 0) {
            SetBit(bit);
            spec = MakeBuffer(resource, sharp);
        }
        // Advances for an unbound buffer too, otherwise the bits after it would name the wrong
        // resources.
        ++bit;
    }
    for (const ImageResource& resource : info_.images) {
        ImageSpecialization& spec = images.emplace_back();
        const AmdGpu::Image sharp = resource.GetSharp(info_);
        if ((sharp.base_address & kImageAddressMask) != 0) {
            SetBit(bit);
            spec = MakeImage(resource, sharp, info_);
        }
        ++bit;
    }
    for (const FMaskResource& resource : info_.fmasks) {
        FMaskSpecialization& spec = fmasks.emplace_back();
        const AmdGpu::Image sharp = ReadFMaskSharp(resource, info_);
        if ((sharp.base_address & kImageAddressMask) != 0) {
            SetBit(bit);
            spec.width = static_cast<u32>(sharp.width);
            spec.height = static_cast<u32>(sharp.height);
        }
        ++bit;
    }
    for (const SamplerResource& resource : info_.samplers) {
        SamplerSpecialization& spec = samplers.emplace_back();
        const AmdGpu::Sampler sharp = resource.GetSharp(info_);
        if (!IsZero(sharp)) {
            spec.force_unnormalized = static_cast<u8>(sharp.force_unnormalized);
            spec.force_degamma = static_cast<u8>(sharp.force_degamma);
        }
    }
    // Writes into this key's own copy of the runtime information, so it must follow Start. The
    // comparison then covers the values read from the constant buffer.
    if (info_.sw_stage == SwStage::TessellationControl || info_.sw_stage == SwStage::TessellationEval) {
        RefreshTessellationInfo(info_, runtime_info);
    }
}

bool StageSpecialization::operator==(const StageSpecialization& other) const {
    if (info == nullptr) {
        return false;
    }
    if (vs_attribs != other.vs_attribs) {
        return false;
    }
    if (!(runtime_info == other.runtime_info)) {
        return false;
    }
    // Presence must match first, because the next test dereferences both sides when this one holds
    // a value.
    if (fetch_shader_data.has_value() != other.fetch_shader_data.has_value()) {
        return false;
    }
    if (fetch_shader_data && !SameFetchShader(*fetch_shader_data, *other.fetch_shader_data)) {
        return false;
    }
    // Fmasks are compared in full, bound or not; their bits matter only to the AnyBitSet test
    // below.
    if (fmasks != other.fmasks) {
        return false;
    }
    // A module reads its user data from the push-data slots after those of
    // the pipeline's earlier stages: it serves only the same first slot.
    if (info->user_data_used != 0 && bindings.user_data != other.bindings.user_data) {
        return false;
    }
    // With no buffer, image or fmask bound on either side the match is settled here, and differing
    // first slots for unified and buffer bindings do not prevent it.
    if (!AnyBitSet() && !other.AnyBitSet()) {
        return true;
    }
    if (bindings.unified != other.bindings.unified || bindings.buffer != other.bindings.buffer ||
        bindings.user_data != other.bindings.user_data) {
        return false;
    }
    // Keys read from disk may carry lists of any length: the lists of both
    // sides must match in length before one is read by the other's indices.
    if (buffers.size() != other.buffers.size() || images.size() != other.images.size() ||
        samplers.size() != other.samplers.size()) {
        return false;
    }
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        // A buffer bound here but not in `other` is passed over. One bound in `other` but not here
        // is compared as a default record.
        if (other.TestBit(i) && !(buffers[i] == other.buffers[i])) {
            return false;
        }
    }
    for (std::size_t j = 0; j < images.size(); ++j) {
        // Image bits start after those of the buffers: with 4 buffers, image 0 is tested at bit 4.
        if (other.TestBit(buffers.size() + j) && !(images[j] == other.images[j])) {
            return false;
        }
    }
    // Samplers have no bits, so every record counts, including the default ones of zero samplers.
    return samplers == other.samplers;
}

} // namespace Shader
