/*
 * Holds the GPU registers as a flat array of dwords and turns slices of it into typed views.
 * Writes come in through WriteRegisters, which cuts them to the array and marks the touched blocks
 * in an optional RegDirty; SetDefaults rewrites the array and marks nothing. The getters copy
 * registers out through ReadView, so a view is a snapshot that later writes do not change. Methods
 * of the views then decode packed fields such as formats, sizes and stage bits. ComputeProgram can
 * also take register writes into its own copy, without a Regs.
 */
#include "video_core/amdgpu/registers.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "video_core/amdgpu/resource.h"

namespace AmdGpu {

// Element i is the default of register 0xA080 + i, so the last one belongs to register 0xA0D4. A
// value inserted or removed in the middle would shift the defaults of all registers behind it.
const std::array<u32, 85> REG_ARRAY_DEFAULT{
    0x00000000, 0x80000000, 0x40004000, 0xDEADBEEF, 0x00000000, 0x40004000, 0x00000000, 0x40004000,
    0x00000000, 0x40004000, 0x00000000, 0x40004000, 0xAA99AAAA, 0x00000000, 0xDEADBEEF, 0xDEADBEEF,
    0x80000000, 0x40004000, 0x00000000, 0x00000000, 0x80000000, 0x40004000, 0x80000000, 0x40004000,
    0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000,
    0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000,
    0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x80000000, 0x40004000,
    0x80000000, 0x40004000, 0x80000000, 0x40004000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000,
    0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000,
    0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000,
    0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x00000000, 0x3F800000,
    0x00000000, 0x3F800000, 0x00000000, 0x3F800000, 0x2A00161A,
};

namespace {

constexpr u32 kRegArrayDefaultFirst = 0xA080;
constexpr u32 kOne = 0x3F800000; // 1.0f

// Single context registers that CLEAR_STATE does not leave at 0.
constexpr std::pair<u32, u32> kSingleDefaults[]{
    {0xA00D, 0x40004000}, {0xA1B6, 2},     {0xA204, 0x00090000}, {0xA205, 4},
    {0xA295, 0x100},      {0xA296, 0x80},  {0xA297, 2},          {0xA2AA, 0x1000},
    {0xA2F7, 0x1000},     {0xA2F9, 5},     {0xA2FA, kOne},       {0xA2FB, kOne},
    {0xA2FC, kOne},       {0xA2FD, kOne},  {0xA316, 0xE},        {0xA317, 0x10},
};

// Component selects of a colour target by component swap and component count.
using Sw = CompSwizzle;
// The second index is the component count minus one, and slots past the count are Zero. Swap 1
// with four components gives Blue, Green, Red, Alpha; swap 2 with two components gives Green, Red.
constexpr CompMapping kMrtSwizzles[4][4]{
    {{Sw::Red, Sw::Zero, Sw::Zero, Sw::Zero},
     {Sw::Red, Sw::Green, Sw::Zero, Sw::Zero},
     {Sw::Red, Sw::Green, Sw::Blue, Sw::Zero},
     {Sw::Red, Sw::Green, Sw::Blue, Sw::Alpha}},
    {{Sw::Green, Sw::Zero, Sw::Zero, Sw::Zero},
     {Sw::Red, Sw::Alpha, Sw::Zero, Sw::Zero},
     {Sw::Red, Sw::Green, Sw::Alpha, Sw::Zero},
     {Sw::Blue, Sw::Green, Sw::Red, Sw::Alpha}},
    {{Sw::Blue, Sw::Zero, Sw::Zero, Sw::Zero},
     {Sw::Green, Sw::Red, Sw::Zero, Sw::Zero},
     {Sw::Blue, Sw::Green, Sw::Red, Sw::Zero},
     {Sw::Alpha, Sw::Blue, Sw::Green, Sw::Red}},
    {{Sw::Alpha, Sw::Zero, Sw::Zero, Sw::Zero},
     {Sw::Alpha, Sw::Red, Sw::Zero, Sw::Zero},
     {Sw::Alpha, Sw::Green, Sw::Red, Sw::Zero},
     {Sw::Alpha, Sw::Red, Sw::Green, Sw::Blue}},
};

// A copy of the registers from `first` on, read as the view.
template <typename View>
View ReadView(const std::array<u32, kNumRegs>& registers, u32 first) {
    // memcpy into an object is defined only for trivially copyable types, and the size must be
    // whole dwords because the bound below counts registers.
    static_assert(std::is_trivially_copyable_v<View> && sizeof(View) % sizeof(u32) == 0);
    // A view may end exactly at the last register but not run past it.
    ASSERT(first + sizeof(View) / sizeof(u32) <= kNumRegs);
    View view;
    // Copying the bytes, rather than casting the array pointer, avoids the aliasing and alignment
    // rules for View.
    std::memcpy(&view, registers.data() + first, sizeof(View));
    return view;
}

} // namespace

void Regs::SetDefaults() {
    // Clears the whole array and has to come first, since it would wipe the defaults written
    // below.
    reg_array.fill(0);
    std::copy(REG_ARRAY_DEFAULT.begin(), REG_ARRAY_DEFAULT.end(),
              reg_array.begin() + kRegArrayDefaultFirst);
    // None of these registers lies in the block from 0xA080 to 0xA0D4 copied above, so the two
    // steps do not overwrite each other.
    for (const auto& [reg, value] : kSingleDefaults) {
        reg_array[reg] = value;
    }
}

DepthView Regs::GetDepthView() const {
    return ReadView<DepthView>(reg_array, Reg::DbDepthView);
}

DepthBuffer Regs::GetDepthBuffer() const {
    // Fills the struct from consecutive registers, so the members of DepthBuffer must stay in
    // register order, gaps included.
    return ReadView<DepthBuffer>(reg_array, Reg::DbZInfo);
}

DepthControl Regs::GetDepthControl() const {
    return ReadView<DepthControl>(reg_array, Reg::DbDepthControl);
}

ColorControl Regs::GetColorControl() const {
    return ReadView<ColorControl>(reg_array, Reg::CbColorControl);
}

GsOutPrimitiveType Regs::GetGsOutPrimitiveType() const {
    return ReadView<GsOutPrimitiveType>(reg_array, Reg::VgtGsOutPrimType);
}

ShaderStageEnable Regs::GetStageEnable() const {
    return ReadView<ShaderStageEnable>(reg_array, Reg::VgtShaderStagesEn);
}

ComputeProgram Regs::GetComputeProgram() const {
    // Dword i of the view is register ComputeDispatchInitiator + i, the same numbering that
    // ComputeProgram::WriteRegisters uses for its first argument.
    return ReadView<ComputeProgram>(reg_array, Reg::ComputeDispatchInitiator);
}

BlendControl Regs::GetBlendControl(u32 target) const {
    ASSERT_MSG(target < kNumColorBuffers, "No colour target {}", target);
    // Each target has one blend register, so the target number is the offset.
    return ReadView<BlendControl>(reg_array, Reg::CbBlend0Control + target);
}

ColorBuffer Regs::GetColorBuffer(u32 target) const {
    ASSERT_MSG(target < kNumColorBuffers, "No colour target {}", target);
    // The spacing of the targets comes from the size of the struct. ColorBuffer must therefore
    // span the full register group of a target, or targets from 1 on would be read from the wrong
    // place.
    constexpr u32 kStride = sizeof(ColorBuffer) / sizeof(u32);
    return ReadView<ColorBuffer>(reg_array, Reg::CbColor0Base + kStride * target);
}

ShaderProgram Regs::ProgramFor(u32 stage) const {
    if (stage >= kNumShaderStages) {
        UNREACHABLE_MSG("No program block for stage {}", stage);
    }
    // Stage 0 is the pixel shader block and the others follow at a fixed distance, in the stage
    // order that IsStageEnabled lists.
    return ReadView<ShaderProgram>(reg_array, Reg::SpiShaderPgmLoPs + kProgramStride * stage);
}

u32 DepthBuffer::GetDepthSliceSize() const {
    ASSERT(z_info.format != ZFormat::Invalid);
    // Any valid format other than Z32Float is counted as 2 bytes.
    const u32 bytes_per_sample = z_info.format == ZFormat::Z32Float ? 4 : 2;
    // slice_tile_max is the number of 64-pixel tiles minus one, and num_samples is a base 2
    // logarithm, hence the shift. With slice_tile_max 99, Z32Float and num_samples 2 this is 100 *
    // 64 * 4 = 25600, shifted to 102400 bytes.
    return ((depth_slice.slice_tile_max + 1u) * 64u * bytes_per_sample) << z_info.num_samples;
}

u32 GsOutPrimitiveType::GetPrimitiveType(u32 stream) const {
    if (stream > 3) {
        UNREACHABLE();
    }
    const bool unique_per_stream = (raw >> 27) & 1u;
    const u32 shift = unique_per_stream ? 6 * stream : 0;
    return (raw >> shift) & 0x3F;
}

bool ShaderStageEnable::IsStageEnabled(u32 stage) const {
    switch (stage) {
    case 0: // fs
    case 1: // vs
        // No register bit is consulted for these two stages.
        return true;
    case 2: // gs
        return (raw >> 5) & 1u;
    case 3: // es
        // es and ls are 2-bit modes, and any nonzero mode becomes true; gs and hs are single bits.
        // A raw value of 0x28 enables gs and es but neither hs nor ls.
        return (raw >> 3) & 3u;
    case 4: // hs
        return (raw >> 2) & 1u;
    case 5: // ls
        return raw & 3u;
    default:
        UNREACHABLE();
    }
}

NumberFormat ColorBuffer::GetNumberFmt() const {
    constexpr u32 kSrgbNumberType = 6;
    // sRGB is mapped by hand; the other number types are taken to have the same value in
    // NumberFormat.
    return info.number_type == kSrgbNumberType ? NumberFormat::Srgb
                                               : static_cast<NumberFormat>(info.number_type);
}

CompMapping ColorBuffer::Swizzle() const {
    const DataFormat format = GetDataFmt();
    const u32 components = NumComponents(format);
    // A target without components has nothing to select; the table has no row for it.
    if (components == 0 || components > 4) {
        return {};
    }
    // The check above keeps the column within 0 to 3.
    return RemapSwizzle(format, kMrtSwizzles[info.comp_swap][components - 1]);
}

u32 ComputeProgram::WriteRegisters(u32 first, std::span<const u32> values) {
    constexpr u32 kRegisters = sizeof(ComputeProgram) / sizeof(u32);
    // first counts from the start of this struct, not from register 0. Returning here also keeps
    // the subtraction below from wrapping.
    if (first >= kRegisters) {
        return 0;
    }
    const auto count = static_cast<u32>(std::min<std::size_t>(values.size(), kRegisters - first));
    std::memcpy(reinterpret_cast<std::byte*>(this) + std::size_t{first} * sizeof(u32),
                values.data(), std::size_t{count} * sizeof(u32));
    // A write that runs past the struct is cut, so the caller learns here how many values were
    // taken.
    return count;
}

void RegDirty::MarkRange(u32 first, u32 count) {
    if (count == 0 || first >= kNumRegs) {
        return;
    }
    // The sum is formed in 64 bits because first + count could wrap in 32. The result is the last
    // register inside the array, not one past it.
    const auto last = static_cast<u32>(std::min<u64>(u64{first} + count, kNumRegs) - 1);
    // One bit stands for 32 registers: first 30 and count 4 reach register 33 and set blocks 0 and
    // 1.
    for (u32 block = first / 32; block <= last / 32; ++block) {
        blocks.set(block);
    }
}

u32 WriteRegisters(Regs& regs, u32 first, std::span<const u32> values, RegDirty* dirty) {
    if (first >= kNumRegs) {
        return 0;
    }
    // Values that would land past the last register are dropped, and the return value tells how
    // many were stored.
    const auto count = static_cast<u32>(std::min<std::size_t>(values.size(), kNumRegs - first));
    std::copy_n(values.begin(), count, regs.reg_array.begin() + first);
    // Tracking is optional. The stored range is marked even when the new values equal the old
    // ones.
    if (dirty != nullptr) {
        dirty->MarkRange(first, count);
    }
    return count;
}

} // namespace AmdGpu
