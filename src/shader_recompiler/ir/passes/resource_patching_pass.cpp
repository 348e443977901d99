/*
 * Turns the discovered accesses into bindings in two rounds over the list. The first round builds
 * a resource record from the descriptor sources, adds it to the shader info and puts the binding
 * index or handle into operand 0. The second round looks the record up through that operand, reads
 * the descriptor's current contents and emits address arithmetic, coordinates, swizzles and
 * conversions to suit them. Stride, image type and format thus end up fixed in the generated code.
 * Descriptor reads must have their flattened locations by then, since the records refer to them.
 * Data-ring accesses skip the first round and share one buffer that is added on first need.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/profile.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Optimization {

// Set at the start of the pass so that helpers without access to the info can name the shader in
// their messages. Being per thread, it is not mixed up by shaders translated in parallel.
thread_local u64 patching_shader_hash = 0;

using AmdGpu::ImageType;
using IR::Inst;
using IR::IREmitter;
using IR::Opcode;
using IR::F32;
using IR::U32;
using IR::Value;

namespace {

// The kType values are single bits, so that the access types of one binding can be combined with
// OR.
constexpr u32 kTypeU8 = 0x80;
constexpr u32 kTypeU16 = 0x100;
constexpr u32 kTypeU32 = 0x200;
constexpr u32 kTypeU64 = 0x400;
constexpr u32 kTypeF32 = 0x1000;
// 0x80 + 0x100 + 0x200 + 0x1000: a formatted access may need the 8, 16 and 32-bit integer types
// and the float type, but not the 64-bit one.
constexpr u32 kTypesFormatted = 0x1380;

constexpr u32 kShaderExtentDebug = 0x8f067540;

// UsedTypes, AccessBytes and ElementShift rely on this list for the element size. A 64-bit atomic
// that is absent from it is handled as a 4-byte access.
bool Is64BitBufferAtomic(Opcode op) {
    switch (op) {
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return true;
    default:
        return false;
    }
}

bool IsBufferStoreOrAtomic(Opcode op) {
    // The range matches the second one in IsBufferInstruction and decides whether a binding counts
    // as written.
    return op >= Opcode::StoreBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32;
}

bool IsFormatted(Opcode op) {
    return op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
}

u32 UsedTypes(Opcode op, const Profile& profile) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return kTypeU8;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return kTypeU16;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
        return kTypeU64;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        return kTypesFormatted;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        // Float minimum and maximum use the float view only where the host has such atomics;
        // otherwise the binding offers the 32-bit integer type.
        return profile.support_buffer_fp32_atomic_min_max != 0 ? kTypeF32 : kTypeU32;
    default:
        // The default takes in constant buffer reads and the multi-dword loads and stores, which
        // work in 32-bit units.
        return Is64BitBufferAtomic(op) ? kTypeU64 : kTypeU32;
    }
}

// Component k of a vector operand: the value it was built of, else an extract.
Value Component(IREmitter& ir, const Value& vector, size_t k) {
    // Looking through the construction avoids a needless extract and keeps constants visible.
    // Callers depend on that: they test the returned component with IsImmediate to choose a
    // simpler form.
    if (!vector.IsImmediate()) {
        if (const Inst* const inst = vector.TryInst()) {
            const Opcode op = inst->GetOpcode();
            if ((op == Opcode::CompositeConstructU32x3 || op == Opcode::CompositeConstructU32x4 ||
                 op == Opcode::CompositeConstructU32x2 || op == Opcode::CompositeConstructF32x2 ||
                 op == Opcode::CompositeConstructF32x3 || op == Opcode::CompositeConstructF32x4) &&
                k < inst->NumArgs()) {
                return inst->Arg(k);
            }
        }
    }
    return ir.CompositeExtract(vector, k);
}

template <size_t N>
void FillSources(const SharpReference& sharp, std::array<u32, N>& inline_dwords,
                 std::array<u16, N>& dword_index, u8& source_flags) {
    // Constants are stored in the record, while other dwords are stored as a location with their
    // bit set in source_flags. With user data register 4 as dword 0 and the constant 7 as dword 1,
    // dword_index[0] is 4, inline_dwords[1] is 7 and source_flags is 0b01.
    for (u32 i = 0; i < sharp.num_dwords && i < N; ++i) {
        const Value& dword = sharp.dwords[i];
        if (dword.IsImmediate()) {
            inline_dwords[i] = dword.U32();
        } else if (!dword.IsEmpty()) {
            dword_index[i] = SharpLocationFromSource(dword.Inst());
            source_flags |= static_cast<u8>(1u << i);
        }
    }
}

// Data format as the buffer access sees it: 11_11_10 and 10_10_10_2 read as
// their reversed twins.
u32 EffectiveBufferFormat(IR::BufferInstInfo flags, const AmdGpu::Buffer& buffer) {
    // A format given by the instruction wins over the descriptor's; zero means that the
    // instruction names none.
    u32 format = flags.dfmt != 0 ? flags.dfmt : static_cast<u32>(buffer.data_format);
    if (format == 7) {
        format = 6;
    } else if (format == 8) {
        format = 9;
    }
    return format;
}

// Bytes one access moves; 0 when not known from the opcode alone.
u32 AccessBytes(const Inst& inst, const AmdGpu::Buffer& buffer) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 1;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 2;
    case Opcode::LoadBufferU32x2:
    case Opcode::StoreBufferU32x2:
    case Opcode::LoadBufferF32x2:
    case Opcode::StoreBufferF32x2:
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
        return 8;
    case Opcode::LoadBufferU32x3:
    case Opcode::StoreBufferU32x3:
    case Opcode::LoadBufferF32x3:
    case Opcode::StoreBufferF32x3:
        return 12;
    case Opcode::LoadBufferU32x4:
    case Opcode::StoreBufferU32x4:
    case Opcode::LoadBufferF32x4:
    case Opcode::StoreBufferF32x4:
        return 16;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32: {
        // The instruction's format counts only for a typed access. Otherwise empty flags are
        // passed, which makes the descriptor's format decide.
        const auto flags = inst.Flags<IR::BufferInstInfo>();
        const u32 format = flags.typed != 0 && flags.dfmt != 0
                               ? EffectiveBufferFormat(flags, buffer)
                               : EffectiveBufferFormat(IR::BufferInstInfo{}, buffer);
        return AmdGpu::NumBitsPerElement(static_cast<AmdGpu::DataFormat>(format)) / 8;
    }
    default:
        return Is64BitBufferAtomic(op) ? 8 : 4;
    }
}

// log2 of the element size the patched address counts in; -1 for bytes.
int ElementShift(const Inst& inst, u32 format) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConstBuffer:
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return -1;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 1;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
        return 3;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        // A formatted access counts in elements of the format's unit, and formats not listed here
        // are addressed in bytes.
        switch (format) {
        case 4: case 5: case 6: case 9: case 10: case 11: case 12: case 13: case 14:
            return 2;
        case 2: case 3:
            return 1;
        default:
            return -1;
        }
    default:
        // Multi-dword accesses count in dwords, not in whole vectors: a four-dword load at byte 48
        // has address 12.
        return Is64BitBufferAtomic(inst.GetOpcode()) ? 3 : 2;
    }
}

// Grows the record's extent to the end of the furthest access seen so far. The index register
// takes no part, so the value is a reach in bytes from the start of the indexed element. It must
// run while operand 1 still holds the separate address components.
void UpdateExtent(BufferResource& record, const Inst& inst, const AmdGpu::Buffer& buffer) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const Value address = inst.Arg(1);
    const Inst* const construct = address.IsImmediate() ? nullptr : address.TryInst();
    const auto component = [&](size_t k) -> Value {
        return construct != nullptr && k < construct->NumArgs() ? construct->Arg(k) : Value{};
    };
    const u32 bytes = AccessBytes(inst, buffer);
    const Value soffset = component(2);
    const Value voffset = component(1);
    // The reach is known only if the access size is known and the offsets in use are constants. A
    // register offset matters just when the instruction enables it.
    const bool known = soffset.IsImmediate() && bytes != 0 &&
                       (flags.offen == 0 || voffset.IsImmediate());
    const u32 before = record.extra;
    if (patching_shader_hash == kShaderExtentDebug &&
        std::getenv("QUARN_EXTENT_DEBUG") != nullptr) {
        std::printf("Extent debug: binding %u opcode %u bytes %u voffset_en %u soffset_imm %u "
                    "known %u inst_offset %u extent before %#x; typed %u inst fmt %u, V# raw dfmt "
                    "%u nfmt %u fmt %u stride %u base %#llx\n",
                    inst.Arg(0).IsImmediate() ? inst.Arg(0).U32() : 0u,
                    static_cast<u32>(inst.GetOpcode()), bytes, static_cast<u32>(flags.offen),
                    soffset.IsImmediate() ? 1u : 0u, known ? 1u : 0u,
                    static_cast<u32>(flags.offset), before, static_cast<u32>(flags.typed),
                    static_cast<u32>(flags.dfmt), static_cast<u32>(buffer.data_format),
                    static_cast<u32>(buffer.num_format), EffectiveBufferFormat(flags, buffer),
                    buffer.Stride(), static_cast<unsigned long long>(buffer.BaseAddress()));
        std::fflush(stdout);
    }
    // 0xFFFFFFFF means an unknown reach and is final: one access with a variable offset outweighs
    // any number of constant ones on the same binding.
    if (record.extra == 0xFFFFFFFF) {
        return;
    }
    if (!known) {
        record.extra = 0xFFFFFFFF;
        return;
    }
    // The sum is done in 64 bits so that it cannot wrap. A scalar offset of 16, an instruction
    // offset of 4 and a 4-byte access end at 24.
    const u64 end = u64{soffset.U32()} + flags.offset +
                    (flags.offen != 0 ? voffset.U32() : 0u) + bytes;
    // The cap is one below the marker for unknown, so a huge but known reach is not mistaken for
    // it.
    record.extra = static_cast<u32>(std::min<u64>(std::max<u64>(record.extra, end), 0xFFFFFFFE));
}

void PatchBufferArgs(Inst& inst, Info& info) {
    const u32 binding = inst.Arg(0).U32();
    BufferResource& record = info.buffers[binding];
    const AmdGpu::Buffer buffer = record.GetSharp(info);
    // Constant buffer reads keep their address operand and add nothing to the extent.
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    // The extent comes first because the next step replaces the address components with a single
    // number.
    UpdateExtent(record, inst, buffer);
    IREmitter ir{inst};
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, buffer, buffer.Stride()));
}

// The flattened-buffer location of one FMASK's first T# dword.
void AddFMaskLocation(Info& info, u16 location) {
    // A location is kept once, however many size queries name the same descriptor.
    for (const FMaskResource& fmask : info.fmasks) {
        if (fmask.dword_index == location) {
            return;
        }
    }
    info.AddFMask(FMaskResource{location});
}

bool IsFMaskFormat(u32 data_format) {
    return data_format >= 44 && data_format <= 56;
}

// Replaces an access to an FMASK: writes are dropped, reads return the
// identity sample mapping and size queries the surface size.
void PatchFMaskAccess(Inst& inst, Info& info, const AmdGpu::Image& image,
                      const ResourceDiscovery& entry) {
    IREmitter ir{inst};
    const Opcode op = inst.GetOpcode();
    // Stores go nowhere. A write has no result and is taken out of the block; an atomic has one,
    // so its users get a zero of the matching type.
    if (op == Opcode::ImageWrite || IsImageAtomic(op)) {
        LOG_WARNING("Render.Recompiler", "Dropped a store to an FMask image (shader {:#x})",
                    patching_shader_hash);
        if (op == Opcode::ImageWrite) {
            inst.Invalidate();
            inst.GetParent()->Instructions().erase(IR::Block::InstructionList::s_iterator_to(inst));
            return;
        }
        const bool is_float = op == Opcode::ImageAtomicFMax32 || op == Opcode::ImageAtomicFMin32;
        inst.ReplaceUsesWith(is_float ? Value{0.0f} : Value{0u});
        return;
    }
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead:
        // Nibble i holds i, so each sample maps to the fragment of the same number, with samples 0
        // to 7 in the first word and 8 to 15 in the second. The bit casts are needed because the
        // result is read as floats, and the pattern must arrive unchanged.
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(std::bit_cast<f32>(0x76543210u)),
                                                   ir.Imm32(std::bit_cast<f32>(0xFEDCBA98u))));
        return;
    case Opcode::ImageQueryLod:
        inst.ReplaceUsesWith(Value{1u});
        return;
    case Opcode::ImageQueryDimensions: {
        // The T# holds each size minus one.
        const Value size = ir.CompositeConstruct(
            ir.Imm32(static_cast<u32>(image.width) + 1),
            ir.Imm32(static_cast<u32>(image.height) + 1),
            ir.Imm32(1u), ir.Imm32(1u));
        inst.ReplaceUsesWith(size);
        const Value dword0 = entry.sharp.dwords[0];
        // A constant first dword has no location in the flattened buffer, so there is nothing to
        // record.
        if (!dword0.IsImmediate() && !dword0.IsEmpty()) {
            AddFMaskLocation(info, SharpLocationFromSource(dword0.Inst()));
        }
        return;
    }
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", IR::NameOf(op));
    }
}

// Picks the view type from the descriptor and from what the instruction declares. A cube always
// becomes a 2D array with faces as layers. An array image accessed without the array flag drops to
// its plain type, so a Color2DArray is then read with two coordinates instead of three.
ImageType ViewType(const AmdGpu::Image& image, bool is_array) {
    const ImageType type = image.GetType();
    switch (type) {
    case ImageType::Cube:
        return ImageType::Color2DArray;
    case ImageType::Color1DArray:
        return is_array ? type : ImageType::Color1D;
    case ImageType::Color2DArray:
        return is_array ? type : ImageType::Color2D;
    case ImageType::Color2DMsaaArray:
        return is_array ? type : ImageType::Color2DMsaa;
    default:
        // Values from 8 up that have no case of their own pass through; lower ones stop the
        // translation.
        if (static_cast<u32>(type) < 8) {
            UNREACHABLE_MSG("Unknown image type {}", static_cast<u32>(type));
        }
        return type;
    }
}

// Tells where the mip level sits among the address components. The numbers must agree with the
// component that RegroupCoords returns as lod, as BindImage looks the level up before the
// coordinates are regrouped.
u32 LodOperandIndex(ImageType view) {
    switch (view) {
    case ImageType::Color1D:
        return 1;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        return 2;
    case ImageType::Color3D:
    case ImageType::Color2DArray:
        return 3;
    default:
        LOG_WARNING("Render.Recompiler", "Mip storage on image type {}", static_cast<u32>(view));
        return 2;
    }
}

AmdGpu::NumberConversion ImageConversion(const AmdGpu::Image& image) {
    return ReadNumberConversion(static_cast<u32>(image.num_format),
                                static_cast<u32>(image.data_format));
}

// Channel i of the result takes the select's source: 0 → 0.0, 1 → 1.0, 4 to 7
// the value's channels.
Value ApplySwizzle(IREmitter& ir, const Value& value, AmdGpu::CompMapping mapping) {
    const Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f),
                                                  ir.Imm32(0.0f));
    // The shuffle numbers its inputs through both vectors: 0 to 3 are the constants, 4 to 7 the
    // value. A select of 6 can therefore be used directly and takes the value's third channel, and
    // selects without a source fall to constant 0.0.
    const auto index = [](AmdGpu::CompSwizzle select) -> size_t {
        const u32 s = static_cast<u32>(select);
        return s >= 4 && s <= 7 ? s : (s == 1 ? 1 : 0);
    };
    return ir.CompositeShuffle(constants, value, index(mapping.r), index(mapping.g),
                               index(mapping.b), index(mapping.a));
}

// Output channel i takes the first component whose select names channel i.
Value ApplyInverseSwizzle(IREmitter& ir, const Value& value, AmdGpu::CompMapping mapping) {
    const std::array<u32, 4> selects{static_cast<u32>(mapping.r), static_cast<u32>(mapping.g),
                                     static_cast<u32>(mapping.b), static_cast<u32>(mapping.a)};
    std::array<Value, 4> out;
    // With selects 6, 5, 4, 7, channel 0 is named by component 2, so the shader's third component
    // is stored first. A channel that no select names is stored as 0.0.
    for (u32 i = 0; i < 4; ++i) {
        out[i] = ir.Imm32(0.0f);
        for (u32 j = 0; j < 4; ++j) {
            if (selects[j] == 4 + i) {
                out[i] = Component(ir, value, j);
                break;
            }
        }
    }
    return ir.CompositeConstruct(out[0], out[1], out[2], out[3]);
}

// The parts of an image address by role. An empty value means that the view has no such part, and
// the caller puts zero where an operand is required.
struct Coords {
    Value coords;
    Value lod;
    Value sample;
};

// Splits the packed address by view type. The level is returned whether or not the instruction
// uses one, and the caller decides by flags.lod. The flags come by reference because a
// multisampled view clears the lod flag.
Coords RegroupCoords(IREmitter& ir, Inst& inst, ImageType view, IR::TextureInstInfo& flags) {
    const Value operand = inst.Arg(1);
    const auto c = [&](size_t k) { return Component(ir, operand, k); };
    switch (view) {
    case ImageType::Color1D:
        return {c(0), c(1), {}};
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        return {ir.CompositeConstruct(c(0), c(1)), c(2), {}};
    case ImageType::Color2DMsaa: {
        Value sample = c(2);
        // A mip instruction puts the level where the sample index would be and moves the sample to
        // the fourth component. The level is dropped, since multisampled images have a single mip.
        if (flags.lod != 0) {
            const Value mip = c(2);
            if (!mip.IsImmediate() || mip.U32() != 0) {
                LOG_WARNING("Render.Recompiler",
                            "_mip instruction on an MSAA image with a non-zero mip, ignored");
            } else {
                LOG_WARNING("Render.Recompiler", "Encountered a _mip instruction with MSAA "
                                                 "image, and mipid is 0, skipping LoD");
            }
            flags.lod = 0;
            sample = c(3);
        }
        return {ir.CompositeConstruct(c(0), c(1)), {}, sample};
    }
    case ImageType::Color2DMsaaArray:
        // Two coordinates, a layer and a sample fill the four components, which leaves no room for
        // a level.
        ASSERT(flags.lod == 0);
        return {ir.CompositeConstruct(c(0), c(1), c(2)), {}, c(3)};
    default:
        return {ir.CompositeConstruct(c(0), c(1), c(2)), c(3), {}};
    }
}

void PatchImageSampleArgs(Inst& inst, Info& info, const ImageResource& record,
                          const AmdGpu::Image& image);

void PatchImageArgs(Inst& inst, Info& info) {
    if (inst.GetOpcode() == Opcode::ImageQueryDimensions) {
        return;
    }
    // The handle holds the image index in the low 16 bits and, for samples, the sampler index
    // above them.
    const u32 handle = inst.Arg(0).U32();
    const ImageResource& record = info.images[handle & 0xFFFF];
    const AmdGpu::Image image = record.GetSharp(info);
    if (inst.GetOpcode() == Opcode::ImageSampleRaw) {
        PatchImageSampleArgs(inst, info, record, image);
        return;
    }
    IREmitter ir{inst};
    auto flags = inst.Flags<IR::TextureInstInfo>();
    const ImageType view = ViewType(image, record.arrayed != 0);
    const Coords coords = RegroupCoords(ir, inst, view, flags);
    // In bind mode 2 the constant level is already part of the binding, so the access itself
    // addresses level 0.
    const bool pass_lod = flags.lod != 0 && record.bind_mode != 2;
    const Value lod = pass_lod && !coords.lod.IsEmpty() ? coords.lod : Value{0u};
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::ImageRead) {
        // Only a multisampled view's read has a sample index: the back end
        // takes one given to any other image for a fault of the translation.
        Value read = Value{&*inst.GetParent()->PrependNewInst(
            IR::Block::InstructionList::s_iterator_to(inst), Opcode::ImageRead,
            {inst.Arg(0), coords.coords, lod, coords.sample}, flags.raw)};
        // The descriptor's swizzle is applied in code for bindings marked as written; a store to
        // them goes through the inverse.
        if (record.written != 0) {
            read = ApplySwizzle(ir, read, image.DstSelect());
        }
        // The read is a new instruction because the swizzle and conversion use it. If the old one
        // were changed in place, replacing its uses would make the conversion feed on its own
        // result.
        inst.ReplaceUsesWith(IR::ApplyReadNumberConversionVec4(ir, read, ImageConversion(image)));
        return;
    }
    // Written back because RegroupCoords may have cleared the lod flag in this copy.
    inst.SetFlags(flags);
    inst.SetArg(1, coords.coords);
    if (op == Opcode::ImageWrite) {
        // From here on a write has fixed operands: coordinates in 1, level in 2, sample in 3 and
        // the texel in 4. Level and sample are present even if the view has neither.
        inst.SetArg(2, lod);
        inst.SetArg(3, coords.sample.IsEmpty() ? Value{0u} : coords.sample);
        Value value = inst.Arg(4);
        if (record.written != 0) {
            value = ApplyInverseSwizzle(ir, value, image.DstSelect());
        }
        inst.SetArg(4, IR::ApplyWriteNumberConversionVec4(ir, value, ImageConversion(image)));
    }
}

// An address register of a raw sample: 0 to 3 in operand 2, 4 to 7 in
// operand 3, 8 to 11 in operand 4, 12 is operand 5.
Value AddressRegister(IREmitter& ir, const Inst& inst, u32 reg) {
    ASSERT(reg <= 12);
    if (reg == 12) {
        return inst.Arg(5);
    }
    // Register 5 is operand 2 + 5 / 4 = 3, component 5 % 4 = 1.
    return Component(ir, inst.Arg(2 + reg / 4), reg % 4);
}

// Counts the axes within one layer, which is what offsets and derivatives have; the layer of an
// array is left out.
u32 ViewDims(ImageType view) {
    switch (view) {
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return 1;
    case ImageType::Color3D:
        return 3;
    default:
        return 2;
    }
}

// Replaces a raw sample with the specific operation its flags ask for. The address registers are
// packed without gaps, so they must be taken in the hardware's order: offset, bias, reference,
// derivatives, coordinates, then level or clamp. Each optional part shifts the ones after it. For
// a 2D sample with offset, compare and lod, the offset is register 0, the reference 1, x and y are
// 2 and 3, and the level is 4.
void PatchImageSampleArgs(Inst& inst, Info& info, const ImageResource& record,
                          const AmdGpu::Image& image) {
    IREmitter ir{inst};
    const u32 handle = inst.Arg(0).U32();
    const AmdGpu::Sampler sampler = info.samplers[handle >> 16].GetSharp(info);
    // The raw first dword is needed for two bits tested below: 15 for unnormalized coordinates and
    // 20 for forced degamma.
    const u32 sampler_dword0 = std::bit_cast<std::array<u32, 4>>(sampler)[0];
    auto flags = inst.Flags<IR::TextureInstInfo>();
    const ImageType view = ViewType(image, record.arrayed != 0);
    ASSERT(view != ImageType::Color2DMsaaArray);
    u32 reg = 0;
    // Call this at most once within an argument list. C++ does not fix the order in which
    // arguments are evaluated, so two calls could swap their registers; that is why coordinates
    // are read in separate statements.
    const auto next = [&] { return AddressRegister(ir, inst, reg++); };

    Value offset;
    if (flags.texel_offset != 0) {
        Value raw = next();
        const u32 fields = view == ImageType::Color3D ? 3 : ViewDims(view);
        std::array<Value, 3> parts;
        if (raw.IsImmediate()) {
            // The register is typed as a float but holds packed integers, hence the cast back to
            // bits.
            const u32 bits = std::bit_cast<u32>(raw.F32());
            for (u32 i = 0; i < fields; ++i) {
                // Each offset is a signed six-bit field at bit 0, 8 or 16. The left shift brings
                // its sign bit to bit 31 and the right shift extends it. For 0x3F01 the first
                // field gives 1, and the second, 0x3F, gives -1.
                const s32 field = static_cast<s32>(bits << (26 - 8 * i)) >> 26;
                parts[i] = ir.Imm32(field);
            }
        } else {
            Inst* const cast = raw.Inst();
            // A variable offset must come straight from an integer cast to float; the fields are
            // then extracted from that integer with sign extension.
            ASSERT(cast->GetOpcode() == Opcode::BitCastF32U32);
            const U32 source{cast->Arg(0)};
            for (u32 i = 0; i < fields; ++i) {
                parts[i] = ir.BitFieldExtract(source, ir.Imm32(8 * i), ir.Imm32(6u), true);
            }
        }
        offset = fields == 1 ? parts[0]
                             : (fields == 2 ? ir.CompositeConstruct(parts[0], parts[1])
                                            : ir.CompositeConstruct(parts[0], parts[1], parts[2]));
    }
    const Value bias = flags.bias != 0 ? next() : Value{};
    const Value dref = flags.compare != 0 ? next() : Value{};
    Value dx, dy;
    if (flags.derivatives != 0) {
        const u32 n = view == ImageType::Color3D ? 3 : ViewDims(view);
        std::array<Value, 6> d;
        // The derivatives for x come complete before those for y. In 2D, registers d[0] and d[1]
        // make dx, and d[2] and d[3] make dy.
        for (u32 i = 0; i < 2 * n; ++i) {
            d[i] = next();
        }
        dx = n == 1 ? d[0] : (n == 2 ? ir.CompositeConstruct(d[0], d[1])
                                     : ir.CompositeConstruct(d[0], d[1], d[2]));
        dy = n == 1 ? d[1] : (n == 2 ? ir.CompositeConstruct(d[2], d[3])
                                     : ir.CompositeConstruct(d[3], d[4], d[5]));
    }
    const bool msaa = view == ImageType::Color2DMsaa;
    const bool unnormalized = flags.unnormalized != 0 || ((sampler_dword0 >> 15) & 1) != 0;
    Value size;
    // The size is needed only if the coordinates are not yet in the form the operation takes. A
    // multisampled fetch wants texels and a filtered sample wants normalized values, so the query
    // is emitted when exactly one of the two conditions holds.
    if (msaa != unnormalized) {
        size = ir.ImageQueryDimension(inst.Arg(0), ir.Imm32(0u), ir.Imm1(false), {});
    }
    const auto convert = [&](const Value& coord, u32 d) -> Value {
        // With a width of 1920, a normalized 0.5 becomes texel 960 for a multisampled fetch, while
        // an unnormalized 480 becomes 0.25 for a filtered sample.
        if (msaa) {
            F32 c{coord};
            if (!unnormalized) {
                c = ir.FPMul(c, F32{ir.ConvertUToF(32, 32, Component(ir, size, d))});
            }
            return ir.ConvertFToU(32, c);
        }
        if (unnormalized) {
            return ir.FPDiv(F32{coord}, F32{ir.ConvertUToF(32, 32, Component(ir, size, d))});
        }
        return coord;
    };
    Value coords;
    switch (view) {
    case ImageType::Color1D:
        coords = convert(next(), 0);
        break;
    case ImageType::Color3D: {
        const Value x = convert(next(), 0);
        const Value y = convert(next(), 1);
        coords = ir.CompositeConstruct(x, y, convert(next(), 2));
        break;
    }
    case ImageType::Color2DArray: {
        const Value x = convert(next(), 0);
        const Value y = convert(next(), 1);
        // The layer or face is an index, not a position, so it is not scaled by the image size.
        const Value face = next();
        const auto fixed = FixCubeCoords(ir, image, x, y, face);
        coords = ir.CompositeConstruct(fixed[0], fixed[1], fixed[2]);
        break;
    }
    default: {
        const Value x = convert(next(), 0);
        coords = ir.CompositeConstruct(x, convert(next(), 1));
        break;
    }
    }
    Value lod;
    if (flags.lod != 0) {
        // Level and clamp would claim the same register, so the two must not occur together.
        ASSERT(flags.lod_clamp == 0);
        lod = next();
    } else if (flags.level_zero != 0) {
        // Level zero takes no register, but must still make the level explicit so that the sample
        // does not derive one.
        lod = ir.Imm32(0.0f);
    }
    const Value lod_clamp = flags.lod_clamp != 0 ? next() : Value{ir.Imm32(0.0f)};
    const Value no_offset = offset.IsEmpty() ? Value{0u} : offset;

    Value result;
    const IR::Block::iterator at = IR::Block::InstructionList::s_iterator_to(inst);
    IR::Block& block = *inst.GetParent();
    const auto emit = [&](Opcode op, std::initializer_list<Value> args) {
        // New instructions go in front of the original and inherit its flags, which hold the
        // sampling options.
        return Value{&*block.PrependNewInst(at, op, args, flags.raw)};
    };
    if (msaa) {
        // Multisampled images are fetched, not filtered: the sample becomes a read of level 0,
        // sample 0.
        result = emit(Opcode::ImageRead, {inst.Arg(0), coords, Value{0u}, Value{0u}});
    } else if (flags.gather != 0) {
        result = dref.IsEmpty()
                     ? emit(Opcode::ImageGather, {inst.Arg(0), coords, no_offset})
                     : emit(Opcode::ImageGatherDref, {inst.Arg(0), coords, no_offset, dref});
    } else if (flags.derivatives != 0) {
        result = emit(Opcode::ImageGradient, {inst.Arg(0), coords, dx, dy, no_offset, lod_clamp});
    } else if (!dref.IsEmpty()) {
        // Both sampling forms split by whether a level was given. The implicit form has a fixed
        // bias operand, so a missing bias is passed as 0.0.
        result = !lod.IsEmpty()
                     ? emit(Opcode::ImageSampleDrefExplicitLod,
                            {inst.Arg(0), coords, dref, lod, no_offset})
                     : emit(Opcode::ImageSampleDrefImplicitLod,
                            {inst.Arg(0), coords, dref, bias.IsEmpty() ? Value{0.0f} : bias,
                             no_offset});
    } else {
        result = !lod.IsEmpty()
                     ? emit(Opcode::ImageSampleExplicitLod, {inst.Arg(0), coords, lod, no_offset})
                     : emit(Opcode::ImageSampleImplicitLod,
                            {inst.Arg(0), coords, bias.IsEmpty() ? Value{0.0f} : bias, no_offset});
    }
    result = IR::ApplyReadNumberConversionVec4(ir, result, ImageConversion(image));
    const u32 f = static_cast<u32>(image.data_format);
    const bool srgb = image.num_format == 9 && f != 38 && f != 39 && f != 40;
    if (((sampler_dword0 >> 20) & 1) != 0 && !srgb) {
        // Degamma comes after the number conversion because it works on the converted colour.
        result = IR::ApplyForceDegamma(ir, result);
    }
    inst.ReplaceUsesWith(result);
}

// Removes an instruction from its block.
void Remove(Inst& inst) {
    inst.Invalidate();
    inst.GetParent()->Instructions().erase(IR::Block::InstructionList::s_iterator_to(inst));
}

// Pairs a shared memory opcode with its buffer counterpart. The shift is log2 of the element size,
// and extra_type is what the access adds to the buffer's types. It is zero for 32-bit forms
// because PatchDataRing creates the buffer with that type.
struct GdsForm {
    Opcode shared;
    Opcode buffer;
    u32 shift;
    u32 extra_type;
};

constexpr GdsForm kGdsForms[] = {
    {Opcode::LoadSharedU16, Opcode::LoadBufferU16, 1, kTypeU16},
    {Opcode::LoadSharedU32, Opcode::LoadBufferU32, 2, 0},
    {Opcode::LoadSharedU64, Opcode::LoadBufferU64, 3, kTypeU64},
    {Opcode::WriteSharedU16, Opcode::StoreBufferU16, 1, kTypeU16},
    {Opcode::WriteSharedU32, Opcode::StoreBufferU32, 2, 0},
    {Opcode::WriteSharedU64, Opcode::StoreBufferU64, 3, kTypeU64},
    {Opcode::SharedAtomicIAdd32, Opcode::BufferAtomicIAdd32, 2, 0},
    {Opcode::SharedAtomicIAdd64, Opcode::BufferAtomicIAdd64, 3, kTypeU64},
    {Opcode::SharedAtomicISub32, Opcode::BufferAtomicISub32, 2, 0},
    {Opcode::SharedAtomicSMin32, Opcode::BufferAtomicSMin32, 2, 0},
    {Opcode::SharedAtomicUMin32, Opcode::BufferAtomicUMin32, 2, 0},
    {Opcode::SharedAtomicSMax32, Opcode::BufferAtomicSMax32, 2, 0},
    {Opcode::SharedAtomicUMax32, Opcode::BufferAtomicUMax32, 2, 0},
    {Opcode::SharedAtomicInc32, Opcode::BufferAtomicInc32, 2, 0},
    {Opcode::SharedAtomicDec32, Opcode::BufferAtomicDec32, 2, 0},
    {Opcode::SharedAtomicAnd32, Opcode::BufferAtomicAnd32, 2, 0},
    {Opcode::SharedAtomicOr32, Opcode::BufferAtomicOr32, 2, 0},
    {Opcode::SharedAtomicXor32, Opcode::BufferAtomicXor32, 2, 0},
    {Opcode::SharedAtomicCmpSwap32, Opcode::BufferAtomicCmpSwap32, 2, 0},
};

// The instruction of a value when it is one of the opcode; null for an
// immediate or an empty value.
Inst* DefiningInst(const Value& value, Opcode op) {
    // The test for an empty value lets IsMbcntWithExec be asked about operands that may be
    // missing.
    if (value.IsImmediate() || value.IsEmpty()) {
        return nullptr;
    }
    Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

// The unique IAdd32/ISub32 user of an instruction.
Inst* UniqueAddUser(const Inst& inst) {
    Inst* found = nullptr;
    for (const IR::Use& use : inst.Uses()) {
        const Opcode op = use.user->GetOpcode();
        if (op == Opcode::IAdd32 || op == Opcode::ISub32) {
            // A second add would leave open which one carries the lane count, so it stops the
            // translation, as does finding none.
            ASSERT(found == nullptr);
            found = use.user;
        }
    }
    ASSERT(found != nullptr);
    return found;
}

// Removes the per-lane offset the guest adds to an append or consume result:
// every invocation now performs its own atomic.
void RemoveLaneOffsets(Inst& inst, const Value& exec) {
    const bool append = inst.GetOpcode() == Opcode::DataAppend;
    // The users are copied first because the replacements below change use lists, including the
    // one of this instruction.
    std::vector<Inst*> users;
    for (const IR::Use& use : inst.Uses()) {
        users.push_back(use.user);
    }
    for (Inst* const user : users) {
        const Opcode op = user->GetOpcode();
        if (op == Opcode::IAdd32 || op == Opcode::ISub32) {
            Inst* add = user;
            const size_t self = add->Arg(0) == Value{&inst} ? 0 : 1;
            const Value other = add->Arg(1 - self);
            // The shader may add a constant before the lane count, 1 after an append or -1 after a
            // consume. That constant stays, and the lane count is sought in the one add that uses
            // the sum.
            if (other.IsImmediate()) {
                const u32 expected = append ? 1u : 0xFFFFFFFFu;
                ASSERT_MSG(other.U32() == expected,
                           "Unexpected constant offset {} to DataConsume result",
                           static_cast<s32>(other.U32()));
                add = UniqueAddUser(*add);
            }
            for (size_t k = 0; k < 2; ++k) {
                const Value operand = add->Arg(k);
                // After stepping on to the second add, one of its operands is the first add, which
                // cannot be the lane count.
                if (operand == Value{user}) {
                    continue;
                }
                // A full lane count is two nested counts: the low half outside, with the high half
                // as its running value. Both must match before anything is changed.
                const Value running = IsMbcntWithExec(operand, false, exec);
                if (!running.IsEmpty() && !IsMbcntWithExec(running, true, exec).IsEmpty()) {
                    // The add remains with a zero operand, so addition and subtraction both yield
                    // the atomic's result, plus the constant if there was one.
                    operand.Inst()->ReplaceUsesWith(Value{0u});
                    goto next_user;
                }
            }
            ASSERT_MSG(false, "Unexpected use of a data append or consume result");
        } else if (op == Opcode::MaskedBitCount32) {
            ASSERT(append);
            // The result feeds a high-half count whose low-half user counts the
            // append's lanes: that count becomes the result itself.
            Inst* low = nullptr;
            for (const IR::Use& use : user->Uses()) {
                if (use.user->GetOpcode() == Opcode::MaskedBitCount32) {
                    ASSERT(low == nullptr);
                    low = use.user;
                }
            }
            ASSERT(low != nullptr);
            // Both halves are checked link by link: the high count must start from the append
            // result and the low count from the high one. Only then does the outer count equal the
            // result plus the lane position.
            ASSERT(IsMbcntWithExec(Value{user}, true, exec) == Value{&inst});
            ASSERT(IsMbcntWithExec(Value{low}, false, exec) == Value{user});
            low->ReplaceUsesWith(Value{&inst});
        }
    next_user:;
    }
}

void PatchDataRing(Inst& inst, Info& info, u32& gds_binding) {
    // The global data share buffer is added at the first access that needs it. The index goes back
    // through the reference, so later accesses reuse it and a shader without such accesses gets no
    // binding.
    if (gds_binding == ~0u) {
        BufferResource gds{};
        gds.binding_kind = BufferType::GdsBuffer;
        gds.access_types = kTypeU32;
        gds.written = 1;
        gds_binding = info.AddBuffer(gds);
    }
    // The reference is taken after the buffer is added, as adding one may move the others.
    BufferResource& record = info.buffers[gds_binding];
    const Opcode op = inst.GetOpcode();
    IR::Block& block = *inst.GetParent();
    const IR::Block::iterator at = IR::Block::InstructionList::s_iterator_to(inst);
    const Value binding{gds_binding};
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        // This must come before the uses are replaced: its patterns compare operands with the old
        // instruction, and it may give that instruction new users, which the replacement then
        // carries over.
        RemoveLaneOffsets(inst, inst.Arg(1));
        const Opcode atomic =
            op == Opcode::DataAppend ? Opcode::BufferAtomicIAdd32 : Opcode::BufferAtomicISub32;
        // The atomic works with a constant 1 because each invocation now counts for itself.
        const Value result{&*block.PrependNewInst(at, atomic, {binding, inst.Arg(0), Value{1u}})};
        inst.ReplaceUsesWith(result);
        Remove(inst);
        return;
    }
    const GdsForm* form = nullptr;
    for (const GdsForm& candidate : kGdsForms) {
        form = candidate.shared == op ? &candidate : form;
    }
    if (form == nullptr) {
        UNREACHABLE_MSG("Unexpected opcode {}", IR::NameOf(op));
    }
    // The shared binding collects the types of its accesses, so a single 64-bit access adds that
    // type for the whole buffer.
    record.access_types |= form->extra_type;
    IREmitter ir{inst};
    // The shared address is in bytes and the buffer form counts elements: byte 24 of a 64-bit
    // access is element 3.
    const Value address = ir.ShiftRightLogical(U32{inst.Arg(0)}, ir.Imm32(form->shift));
    std::vector<Value> args{binding, address};
    // The remaining operands keep their order behind binding and address: none for a load, the
    // value for a store or simple atomic, two for a compare and swap.
    for (size_t i = 1; i < inst.NumArgs(); ++i) {
        args.push_back(inst.Arg(i));
    }
    Inst* replacement = nullptr;
    switch (args.size()) {
    case 2:
        replacement = &*block.PrependNewInst(at, form->buffer, {args[0], args[1]});
        break;
    case 3:
        replacement = &*block.PrependNewInst(at, form->buffer, {args[0], args[1], args[2]});
        break;
    default:
        replacement =
            &*block.PrependNewInst(at, form->buffer, {args[0], args[1], args[2], args[3]});
        break;
    }
    // Stores have no result and therefore no uses to move.
    if (inst.Type() != IR::Type::Void) {
        inst.ReplaceUsesWith(Value{replacement});
    }
    Remove(inst);
}

bool SameSampler(const SamplerResource& a, const SamplerResource& b) {
    // Compares whole records byte by byte, so two samplers are the same only if sources, patch and
    // compare mode agree. BindImage starts from a zeroed record for this reason.
    return std::memcmp(&a, &b, sizeof(SamplerResource)) == 0;
}

u32 AddSamplerOnce(Info& info, const SamplerResource& sampler) {
    // Samples with equal samplers share one index, which goes into the upper half of the image
    // handle.
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        if (SameSampler(info.samplers[i], sampler)) {
            return i;
        }
    }
    return info.AddSampler(sampler);
}

void BindBuffer(ResourceDiscovery& entry, Info& info, const Profile& profile) {
    Inst& inst = *entry.inst;
    const Opcode op = inst.GetOpcode();
    BufferResource record{};
    FillSources(entry.sharp, record.inline_dwords, record.dword_index, record.source_flags);
    record.access_types = UsedTypes(op, profile);
    record.written = IsBufferStoreOrAtomic(op) ? 1 : 0;
    record.typed = IsFormatted(op) ? 1 : 0;
    if (entry.sharp.patch == SharpPatch::StridePatch) {
        record.address_mode = AddressMode::PatchDword1;
        // Reading the argument as an immediate is fine here: the stride pattern matches only with
        // a constant operand.
        record.address_patch = entry.sharp.patch_arg.U32();
    } else if (entry.sharp.patch == SharpPatch::InlineCbuf) {
        // The inline pattern left the folded program offset as a constant in dword 0, and this
        // mode tells that it is no complete address.
        record.address_mode = AddressMode::ProgramRelative;
    }
    // The descriptor construction is replaced as operand 0 by the binding index, by which the
    // second round finds the record.
    inst.SetArg(0, Value{info.AddBuffer(record)});
}

void BindImage(ResourceDiscovery& entry, Info& info, const Profile& profile) {
    Inst& inst = *entry.inst;
    const Opcode op = inst.GetOpcode();
    const auto flags = inst.Flags<IR::TextureInstInfo>();
    // Atomics count as writes, although they also return the texel.
    const bool writes = op == Opcode::ImageWrite || IsImageAtomic(op);
    ImageResource record{};
    FillSources(entry.sharp, record.inline_dwords, record.dword_index, record.source_flags);
    record.depth = flags.compare;
    record.atomic = IsImageAtomic(op) ? 1 : 0;
    record.arrayed = flags.array;
    record.written = writes ? 1 : 0;
    record.four_dword = flags.r128;
    const bool sampling = op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryLod;
    record.usage = sampling ? ((flags.texel_offset | flags.unnormalized) != 0 ? 1 : 0) : 1;
    if (entry.sharp.patch == SharpPatch::CubeTo2DArray) {
        record.view_kind = kViewCubeAsArray;
    }
    // The descriptor is read from the record before it is added, because its type and format
    // decide on the mip handling and on whether there is a binding at all.
    const AmdGpu::Image image = record.GetSharp(info);
    ASSERT(image.type != 0);
    // Where the host cannot address a mip level in a store, the level moves into the binding. A
    // constant level 3 gives bind mode 2 with key 3; a variable one asks for the levels to be
    // bound separately. Both go into the record before it is added.
    if (flags.lod != 0 && writes && profile.support_image_load_store_lod == 0) {
        const ImageType view = ViewType(image, record.arrayed != 0);
        IREmitter ir{inst};
        const Value lod = Component(ir, inst.Arg(1), LodOperandIndex(view));
        if (lod.IsImmediate()) {
            record.bind_mode = 2;
            record.key = static_cast<u8>(lod.U32());
        } else {
            record.bind_mode = kBindMipLevels;
        }
    }
    if (IsFMaskFormat(static_cast<u32>(image.data_format))) {
        PatchFMaskAccess(inst, info, image, entry);
        // An FMASK access gets no binding and is fully replaced here. Clearing the pointer keeps
        // the second round away from an instruction that may have been erased.
        entry.inst = nullptr;
        return;
    }
    u32 handle = info.AddImage(record);
    if (op == Opcode::ImageSampleRaw) {
        SamplerResource sampler{};
        FillSources(entry.sampler, sampler.inline_dwords, sampler.dword_index,
                    sampler.source_flags);
        sampler.depth_compare = flags.compare;
        // The cast requires the two patch enums to use the same numbers.
        sampler.patch_kind = static_cast<SamplerPatch>(entry.sampler.patch);
        // Zero cannot stand for a missing location, because user data register 0 has location 0.
        sampler.aniso_probe_index = kMissingDwordIndex;
        if (entry.sampler.patch == SharpPatch::DisableAnisoLod0 &&
            !entry.sampler.patch_arg.IsImmediate() && !entry.sampler.patch_arg.IsEmpty()) {
            sampler.aniso_probe_index = SharpLocationFromSource(entry.sampler.patch_arg.Inst());
        }
        // Image 3 with sampler 2 gives the handle 0x00020003. Both indices must fit in 16 bits.
        handle |= AddSamplerOnce(info, sampler) << 16;
    }
    inst.SetArg(0, Value{handle});
}

} // namespace

// Names the conversion the shader has to do itself; None leaves the value as it was read. The data
// format matters where the component width changes the arithmetic, as with the signed forms for 8
// and 16 bits.
AmdGpu::NumberConversion ReadNumberConversion(u32 number_format, u32 data_format) {
    using AmdGpu::NumberConversion;
    const u32 n = number_format;
    const u32 f = data_format;
    if (n == 0 && (f == 4 || f == 11 || f == 13 || f == 14)) {
        return NumberConversion::Uint32AsUnorm;
    }
    switch (n) {
    case 2:
        return NumberConversion::UintAsUscaled;
    case 3:
        return NumberConversion::SintAsSscaled;
    case 6:
        if (f == 1 || f == 3 || f == 10) {
            return NumberConversion::Sint8AsSnormNz;
        }
        return f == 2 || f == 5 || f == 12 ? NumberConversion::Sint16AsSnormNz
                                           : NumberConversion::None;
    case 9:
        return f == 40 ? NumberConversion::SrgbAsLinear : NumberConversion::None;
    case 10:
        return NumberConversion::UnormAsUbnorm;
    default:
        return NumberConversion::None;
    }
}

u16 SharpLocationFromSource(const Inst* source) {
    switch (source->GetOpcode()) {
    case Opcode::GetUserData:
        // User data registers are their own locations, without a lookup in the flags.
        return static_cast<u16>(source->Arg(0).ScalarReg());
    case Opcode::ReadConstBuffer:
    case Opcode::ReadConst: {
        // The location sits in the low 16 bits for ReadConst but in the top 16 for
        // ReadConstBuffer, whose lower bits carry other marks. Flags of 0x0012000001000000 on a
        // constant buffer read mean location 0x12, with the source flag set.
        const u64 flags = source->Flags<u64>();
        const u16 location = source->GetOpcode() == Opcode::ReadConst
                                 ? static_cast<u16>(flags & 0xFFFF)
                                 : static_cast<u16>(flags >> 48);
        // For a constant read, zero means that no location was assigned. The access is still
        // translated, with a marker in place of the location.
        if (location == 0) {
            LOG_WARNING("Render.Recompiler", "Sharp source was not flatenned (shader {:#x}, {})",
                        patching_shader_hash, IR::NameOf(source->GetOpcode()));
            return kMissingDwordIndex;
        }
        return location;
    }
    default:
        UNREACHABLE_MSG("Not a descriptor source: {}", IR::NameOf(source->GetOpcode()));
    }
}

U32 CalculateBufferAddress(IREmitter& ir, const Inst& inst, const Info& info,
                           const AmdGpu::Buffer& buffer, u32 stride) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const u32 format = EffectiveBufferFormat(flags, buffer);
    const int shift = ElementShift(inst, format);
    const Value address = inst.Arg(1);
    const Value index_value = Component(ir, address, 0);
    const Value soffset = Component(ir, address, 2);
    const bool swizzled = buffer.swizzle_enable != 0;
    const bool tid = buffer.add_tid_enable != 0;
    // The short form: if stride and constant offset are multiples of the element size, the
    // division is done now, not in the shader. A stride of 16 and an offset of 8 with 4-byte
    // elements give index * 4 + 2. Swizzled, thread-indexed and register-offset accesses need the
    // full form.
    if (shift > 0 && flags.idxen != 0 && flags.offen == 0 && soffset.IsImmediate() && !swizzled &&
        !tid) {
        const u32 element = 1u << shift;
        const u32 offset = flags.offset + soffset.U32();
        if (stride % element == 0 && offset % element == 0) {
            return ir.IAdd(ir.IMul(U32{index_value}, ir.Imm32(stride >> shift)),
                           ir.Imm32(offset >> shift));
        }
    }
    // Without an index register the component holds no index, so zero takes its place.
    U32 index = flags.idxen != 0 ? U32{index_value} : ir.Imm32(0u);
    if (tid) {
        if (info.hw_stage == HwStage::Compute) {
            // A descriptor can ask for the lane number to be added to the index, which gives each
            // lane its own element.
            index = ir.IAdd(index, ir.LaneId());
        } else {
            LOG_WARNING("Render.Recompiler",
                        "Thread ID buffer addressing outside of compute ignored (shader {:#x})",
                        patching_shader_hash);
        }
    }
    U32 offset = ir.IAdd(ir.Imm32(static_cast<u32>(flags.offset)), U32{soffset});
    if (flags.offen != 0) {
        offset = ir.IAdd(offset, U32{Component(ir, address, 1)});
    }
    U32 result;
    if (!swizzled) {
        // The linear form: index 2, stride 12 and offset 4 give byte 28, which is dword 7 after
        // the shift below.
        result = ir.IAdd(ir.IMul(index, ir.Imm32(stride)), offset);
    } else {
        const U32 index_stride = ir.Imm32(buffer.IndexStride());
        const U32 element_size = ir.Imm32(buffer.ElementSize());
        // Swizzling interleaves groups of index_stride records, element by element. With stride
        // 16, index stride 32, element size 4, index 33 and offset 6, outer is 1 * 16 + 1 * 4 =
        // 20. The address is then 20 * 32 + 1 * 4 + 2 = 646.
        const U32 outer = ir.IAdd(ir.IMul(ir.IDiv(index, index_stride), ir.Imm32(stride)),
                                  ir.IMul(ir.IDiv(offset, element_size), element_size));
        result = ir.IAdd(ir.IAdd(ir.IMul(outer, index_stride),
                                 ir.IMul(ir.IMod(index, index_stride), element_size)),
                         ir.IMod(offset, element_size));
    }
    if (shift < 0) {
        return result;
    }
    // The shift rounds down to a whole element: byte 10 with 4-byte elements becomes element 2.
    return U32{ir.ShiftRightLogical(result, ir.Imm32(static_cast<u32>(shift)))};
}

std::array<Value, 3> FixCubeCoords(IREmitter& ir, const AmdGpu::Image& image, const Value& x,
                                   const Value& y, const Value& face) {
    // The descriptor's type is asked, not the view's, since a real 2D array has the same view type
    // but needs no correction.
    if (image.GetType() != ImageType::Cube) {
        return {x, y, face};
    }
    const F32 f{face};
    // The guest numbers cube layers in steps of eight and the host in steps of six, so two are
    // taken off per cube. Face 3 stays 3, face 8 becomes 6 and face 13 becomes 11.
    const F32 layer =
        ir.FPSub(f, ir.FPMul(ir.Imm32(2.0f), ir.FPFloor(ir.FPMul(f, ir.Imm32(0.125f)))));
    // Guest face coordinates are offset by one: 1.5 is the middle of the face and becomes 0.5.
    return {ir.FPSub(F32{x}, ir.Imm32(1.0f)), ir.FPSub(F32{y}, ir.Imm32(1.0f)), layer};
}

Value IsMbcntWithExec(const Value& value, bool high, const Value& exec) {
    Inst* const count = DefiningInst(value, Opcode::MaskedBitCount32);
    if (count == nullptr) {
        return {};
    }
    const u32 half = high ? 1 : 0;
    Inst* const extract = DefiningInst(count->Arg(0), Opcode::CompositeExtractU32x2);
    // The half must agree in two places, the count's own flag and the index of the extracted word;
    // a mixed pair is no lane count.
    if (extract == nullptr || !count->Arg(2).IsImmediate() || count->Arg(2).U1() != high ||
        !extract->Arg(1).IsImmediate() || extract->Arg(1).U32() != half) {
        return {};
    }
    Inst* const unpack = DefiningInst(extract->Arg(0), Opcode::UnpackUint2x32);
    Inst* const ballot = unpack != nullptr ? DefiningInst(unpack->Arg(0), Opcode::Ballot) : nullptr;
    // The low half must come from a ballot of the given exec value. For the high half, a ballot of
    // any condition is accepted.
    if (ballot == nullptr || (!high && ballot->Arg(0) != exec)) {
        return {};
    }
    // The running value is what the count starts from, and it lets the caller follow the chain to
    // the next half.
    return count->Arg(1);
}

void ResourcePatchingPass(IR::Program&, Info& info, ResourceDiscoveryList& list,
                          const Profile& profile) {
    patching_shader_hash = info.program_hash;
    // The accesses are all bound before one is patched. Binding reads the original operands, and
    // patching depends on record fields such as written.
    for (ResourceDiscovery& entry : list) {
        if (IsBufferInstruction(*entry.inst)) {
            BindBuffer(entry, info, profile);
        } else if (IsImageInstruction(*entry.inst)) {
            BindImage(entry, info, profile);
        }
    }
    // The marker for no buffer yet; PatchDataRing overwrites it once.
    u32 gds_binding = ~0u;
    for (ResourceDiscovery& entry : list) {
        if (entry.inst == nullptr) {
            continue; // an FMASK access, replaced already
        }
        if (IsBufferInstruction(*entry.inst)) {
            PatchBufferArgs(*entry.inst, info);
        } else if (IsImageInstruction(*entry.inst)) {
            PatchImageArgs(*entry.inst, info);
        } else {
            PatchDataRing(*entry.inst, info, gds_binding);
        }
    }
}

} // namespace Shader::Optimization
