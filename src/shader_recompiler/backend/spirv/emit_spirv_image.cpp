/*
 * Emits the SPIR-V instructions that sample, gather, fetch, read, write and query images. An
 * emitter finds its texture record from the handle, loads the image, alone or combined with a
 * sampler, and gathers optional operands in ImageOperands before issuing the instruction. Texels
 * travel through the IR as f32x4, so those of integer images are bitcast on the way out and back
 * again before a write. Mip levels of storage images are reached through a Lod operand, an array
 * with one element per level, or not at all, depending on the profile and the record.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_image.h"

#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"

namespace Shader::Backend::SPIRV {

namespace {

using AmdGpu::ImageType;
using TextureDefinition = EmitContext::TextureDefinition;

// The optional operands of one image instruction: the mask and the operand
// ids in the order their bits were added. SPIR-V wants them in increasing bit
// order, which is the order the emitters add them in.
class ImageOperands {
public:
    // An invalid Id stands for an absent operand, so emitters can pass optional arguments straight
    // in. The assertion enforces increasing bit order and also rejects adding the same bit twice:
    // Bias (1) before ConstOffset (8) passes, the reverse fails.
    void Add(spv::ImageOperandsMask bit, Id id) {
        if (!id.IsValid()) {
            return;
        }
        ASSERT(static_cast<u32>(bit) > static_cast<u32>(last));
        last = bit;
        mask = mask | bit;
        operands.push_back(id);
    }

    // For an operand with two ids under one mask bit, such as Grad. If either id is missing, both
    // are left out, since half a pair would shift the operands behind it.
    void Add(spv::ImageOperandsMask bit, Id first, Id second) {
        if (!first.IsValid() || !second.IsValid()) {
            return;
        }
        ASSERT(static_cast<u32>(bit) > static_cast<u32>(last));
        last = bit;
        mask = mask | bit;
        operands.push_back(first);
        operands.push_back(second);
    }

    // A constant offset as ConstOffset; any other as Offset where run-time
    // offsets are allowed, else dropped with a warning. A zero immediate is
    // the same as no offset and adds nothing: the passes give one to every
    // sample without an offset, whatever the image's dimensions.
    void AddOffset(EmitContext& ctx, const IR::Value& offset, bool runtime_allowed) {
        if (offset.IsEmpty()) {
            return;
        }
        // A scalar immediate becomes a scalar offset. The cast restores the sign: 0xFFFFFFFF means
        // -1.
        if (offset.IsImmediate()) {
            const u32 value = offset.U32();
            if (value != 0) {
                Add(spv::ImageOperandsConstOffsetMask,
                    ctx.Constant(ctx.i32_id[0], static_cast<s32>(value)));
            }
            return;
        }
        // A vector offset is not an immediate itself, even when all its components are, so the
        // instruction that built it has to be inspected.
        const IR::Inst* const producer = offset.Inst();
        const IR::Opcode op = producer->GetOpcode();
        // A vector made by any other opcode is treated as a run-time offset.
        if (op == IR::Opcode::CompositeConstructU32x2 ||
            op == IR::Opcode::CompositeConstructU32x3) {
            const std::size_t count = producer->NumArgs();
            if (AllImmediate(*producer)) {
                boost::container::static_vector<Id, 3> components;
                for (std::size_t i = 0; i < count; ++i) {
                    components.push_back(ctx.Constant(
                        ctx.i32_id[0], static_cast<s32>(producer->Arg(i).U32())));
                }
                // ConstOffset demands a constant, so the vector is rebuilt from signed constants
                // instead of using the Id of the IR instruction. A count of 2 selects i32_id[1],
                // the two-component type.
                Add(spv::ImageOperandsConstOffsetMask,
                    ctx.OpConstantComposite(ctx.i32_id[count - 1], components));
                return;
            }
        }
        // The two gather emitters pass true here; the sampling emitters pass false.
        if (runtime_allowed) {
            Add(spv::ImageOperandsOffsetMask, ctx.Def(offset));
            return;
        }
        // The instruction is still emitted afterwards, just without the offset.
        LOG_WARNING("Render.Vulkan", "Runtime offset provided to unsupported image sample instruction");
    }

    // An empty optional tells the builder that the instruction has no image operands. Testing the
    // operand list is enough, because the mask and the list grow together.
    std::optional<spv::ImageOperandsMask> Mask() const {
        if (operands.empty()) {
            return std::nullopt;
        }
        return mask;
    }
    // The mask of an explicit-lod instruction, which always has one.
    spv::ImageOperandsMask ExplicitMask() const {
        // The caller must have added a valid Lod or both Grad derivatives, as the explicit-lod
        // instructions require one of them.
        return mask;
    }
    // The ids follow the order of the mask bits, which is how SPIR-V matches them; Grad
    // contributes two in a row.
    SpirvBuilder::OperandList Operands() const {
        return operands;
    }

private:
    // Immediates can be folded into constants while emitting; a single run-time argument rules
    // that out.
    static bool AllImmediate(const IR::Inst& inst) {
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            if (!inst.Arg(i).IsImmediate()) {
                return false;
            }
        }
        return true;
    }

    spv::ImageOperandsMask mask = spv::ImageOperandsMaskNone;
    // The highest bit added so far. It starts at zero, so the first operand passes the order check
    // whatever its bit.
    spv::ImageOperandsMask last = spv::ImageOperandsMaskNone;
    // Four slots suffice: the largest set built here is two Grad ids and one offset.
    boost::container::static_vector<SpirvBuilder::Operand, 4> operands;
};

bool IsMultisampled(const TextureDefinition& texture) {
    return texture.view_type == ImageType::Color2DMsaa ||
           texture.view_type == ImageType::Color2DMsaaArray;
}

// Looks at the first two flags alone: {1, 0} counts as per-level, {1, 1} and {0, 0} do not.
bool IsPerLevel(const TextureDefinition& texture) {
    return texture.per_level_flags[0] != 0 && texture.per_level_flags[1] == 0;
}

// The image of a record: the variable itself, or one level of a per-level
// array (level 0 unless given).
Id LoadImage(EmitContext& ctx, const TextureDefinition& texture, Id level = {}) {
    // Here the level argument is ignored, so a caller that needs another level must pass it as a
    // Lod operand.
    if (!IsPerLevel(texture)) {
        return ctx.OpLoad(texture.image_type, texture.id);
    }
    // The variable is an array in this case, so a pointer to one element is needed before loading;
    // an absent level selects element 0.
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClassUniformConstant, texture.image_type);
    const Id element = ctx.OpAccessChain(pointer_type, texture.id,
                                         {level.IsValid() ? level : ctx.u32_zero_value});
    return ctx.OpLoad(texture.image_type, element);
}

// One handle carries both an image and a sampler index, and both are checked against their lists.
// The pair is loaded and combined anew on each call, because SPIR-V requires a sampled image to be
// used in the block that creates it.
Id SampledImage(EmitContext& ctx, u32 handle) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    const u32 sampler_index = SamplerIndexOf(handle);
    ASSERT_MSG(sampler_index < ctx.samplers.size(), "Sampler {} of {}", sampler_index,
               ctx.samplers.size());
    // No level is passed, so a per-level array is sampled through its element 0.
    const Id image = LoadImage(ctx, texture);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[sampler_index]);
    return ctx.OpSampledImage(texture.sampled_type, image, sampler);
}

// A texel vector of the image's data type as the f32x4 the IR carries.
Id AsFloat4(EmitContext& ctx, const TextureDefinition& texture, Id texel) {
    // The bits are kept as they are: an integer texel of 1 stays the pattern 0x00000001 and does
    // not become 1.0.
    return texture.is_integer ? ctx.OpBitcast(ctx.f32_id[3], texel) : texel;
}

// A depth comparison result as (d, 0, 0, 0).
Id DepthResult(EmitContext& ctx, const TextureDefinition& texture, Id value) {
    // A sampled depth comparison yields one scalar, so it is cast as a scalar and then widened to
    // the vector the IR expects.
    const Id depth = texture.is_integer ? ctx.OpBitcast(ctx.f32_id[0], value) : value;
    return ctx.OpCompositeConstruct(ctx.f32_id[3], {depth, ctx.f32_zero_value, ctx.f32_zero_value,
                                                    ctx.f32_zero_value});
}

// Index 3 is the four-component type, used for texels whatever number of channels the image has.
Id DataVector(const TextureDefinition& texture) {
    return (*texture.data_types)[3];
}

// Whether a level operand may be left out: it is absent or names level 0,
// which the image without a level operand is too.
bool IsBaseLevel(const EmitContext& ctx, Id lod) {
    // Compares Ids, not values: a level computed at run time does not count as the base level even
    // if it turns out to be 0.
    return !lod.IsValid() || lod == ctx.u32_zero_value;
}

} // Anonymous namespace

// The assertion stops an index beyond the image list before it is used.
const EmitContext::TextureDefinition& TextureOf(EmitContext& ctx, u32 handle) {
    const u32 index = ImageIndexOf(handle);
    ASSERT_MSG(index < ctx.images.size(), "Image {} of {}", index, ctx.images.size());
    return ctx.images[index];
}

// Neither this instruction nor the raw sample below has a SPIR-V form here; reaching one of them
// is an internal error and stops the translation.
Id EmitImageHandle(EmitContext&, IR::Inst*) {
    UNREACHABLE_MSG("Unreachable instruction");
}

Id EmitImageSampleRaw(EmitContext&, IR::Inst*) {
    UNREACHABLE_MSG("Unreachable instruction");
}

Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id bias,
                              const IR::Value& offset) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    ImageOperands operands;
    // Bias has the lowest mask bit, so it must be added before the offset. Without a bias, nothing
    // is added.
    operands.Add(spv::ImageOperandsBiasMask, bias);
    operands.AddOffset(ctx, offset, false);
    // The level comes from the implicit derivatives of the coordinates, so the image operands are
    // optional and the mask may be empty.
    const Id texel =
        ctx.OpImageSampleImplicitLod(DataVector(texture), SampledImage(ctx, handle), coords,
                                     operands.Mask(), operands.Operands());
    return AsFloat4(ctx, texture, texel);
}

Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod,
                              const IR::Value& offset) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsLodMask, lod);
    operands.AddOffset(ctx, offset, false);
    // The level is given outright, so no derivatives are needed, but the mask is mandatory; hence
    // ExplicitMask instead of the optional one.
    const Id texel =
        ctx.OpImageSampleExplicitLod(DataVector(texture), SampledImage(ctx, handle), coords,
                                     operands.ExplicitMask(), operands.Operands());
    return AsFloat4(ctx, texture, texel);
}

Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords,
                                  Id dref, Id bias, const IR::Value& offset) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsBiasMask, bias);
    operands.AddOffset(ctx, offset, false);
    // A comparison returns a single value, so the result type is the scalar at index 0;
    // DepthResult then pads it with zeros.
    const Id value = ctx.OpImageSampleDrefImplicitLod((*texture.data_types)[0],
                                                      SampledImage(ctx, handle), coords, dref,
                                                      operands.Mask(), operands.Operands());
    return DepthResult(ctx, texture, value);
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords,
                                  Id dref, Id lod, const IR::Value& offset) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsLodMask, lod);
    operands.AddOffset(ctx, offset, false);
    // Combines the two variants above: a mandatory Lod mask and a scalar result.
    const Id value = ctx.OpImageSampleDrefExplicitLod((*texture.data_types)[0],
                                                      SampledImage(ctx, handle), coords, dref,
                                                      operands.ExplicitMask(),
                                                      operands.Operands());
    return DepthResult(ctx, texture, value);
}

Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                   const IR::Value& offset) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    const auto flags = inst->Flags<IR::TextureInstInfo>();
    ImageOperands operands;
    // Gathers accept an offset computed at run time, so such an offset becomes an Offset operand
    // instead of being dropped.
    operands.AddOffset(ctx, offset, true);
    // The channel to gather comes from the instruction's flags and is passed as a constant: 0
    // selects the first channel, 3 the fourth.
    const Id component = ctx.Constant(ctx.u32_id[0], static_cast<u32>(flags.gather_comp));
    const Id texels = ctx.OpImageGather(DataVector(texture), SampledImage(ctx, handle), coords,
                                        component, operands.Mask(), operands.Operands());
    return AsFloat4(ctx, texture, texels);
}

Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, u32 handle, Id coords,
                       const IR::Value& offset, Id dref) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    ImageOperands operands;
    operands.AddOffset(ctx, offset, true);
    // The comparison runs on four texels and gives four results, so the type is a vector and
    // DepthResult is not used. There is no channel operand, since the reference value takes its
    // place.
    const Id texels = ctx.OpImageDrefGather(DataVector(texture), SampledImage(ctx, handle), coords,
                                            dref, operands.Mask(), operands.Operands());
    return AsFloat4(ctx, texture, texels);
}

// Returns a u32x4 with the size in the first three components, unused ones zero, and the level
// count in the last. Without has_mips the count is reported as zero.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst*, u32 handle, Id lod, bool has_mips) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    const Id u32_type = ctx.u32_id[0];
    const Id image = LoadImage(ctx, texture);
    const Id levels = has_mips ? ctx.OpImageQueryLevels(u32_type, image) : ctx.u32_zero_value;
    // Storage and multisampled images have no level to ask about, so they need the query without a
    // Lod; other images need the one with it.
    const bool plain_size = texture.is_storage || texture.view_type == ImageType::Color2DMsaa;
    // The result type must match the dimensions of the view, array layers included, so each case
    // below passes its own.
    const auto query = [&](Id type) {
        return plain_size ? ctx.OpImageQuerySize(type, image)
                          : ctx.OpImageQuerySizeLod(type, image, lod);
    };
    const Id zero = ctx.u32_zero_value;
    switch (texture.view_type) {
    // The second component is the height, or the layer count for a 1D array.
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa: {
        const Id size = query(ctx.u32_id[1]);
        return ctx.OpCompositeConstruct(ctx.u32_id[3],
                                        {ctx.OpCompositeExtract(u32_type, size, {0u}),
                                         ctx.OpCompositeExtract(u32_type, size, {1u}), zero,
                                         levels});
    }
    // The third component is the depth of a volume or the layer count of an array.
    case ImageType::Color3D:
    case ImageType::Color2DArray: {
        const Id size = query(ctx.u32_id[2]);
        return ctx.OpCompositeConstruct(ctx.u32_id[3],
                                        {ctx.OpCompositeExtract(u32_type, size, {0u}),
                                         ctx.OpCompositeExtract(u32_type, size, {1u}),
                                         ctx.OpCompositeExtract(u32_type, size, {2u}), levels});
    }
    case ImageType::Color1D:
        // The query returns a scalar here, so it goes into the result without an extract.
        return ctx.OpCompositeConstruct(ctx.u32_id[3], {query(u32_type), zero, zero, levels});
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
}

Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords) {
    // The two components are the mip level that would be accessed and the computed level of
    // detail, in that order. They are real floats whatever the image's format, so no cast follows.
    return ctx.OpImageQueryLod(ctx.f32_id[1], SampledImage(ctx, handle), coords);
}

Id EmitImageGradient(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, const IR::Value&) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    ImageOperands operands;
    // Explicit derivatives count as an explicit level of detail, which is why the explicit-lod
    // instruction is used below. Grad has a lower bit than the offsets and so comes first.
    operands.Add(spv::ImageOperandsGradMask, derivatives_dx, derivatives_dy);
    operands.AddOffset(ctx, offset, false);
    const Id texel =
        ctx.OpImageSampleExplicitLod(DataVector(texture), SampledImage(ctx, handle), coords,
                                     operands.ExplicitMask(), operands.Operands());
    return AsFloat4(ctx, texture, texel);
}

// Storage images use OpImageRead and the others OpImageFetch; both paths end in an f32x4.
Id EmitImageRead(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    const Id result_type = DataVector(texture);
    ImageOperands operands;
    if (texture.is_storage) {
        Id image;
        // With host support the level is an operand of the read. Otherwise a per-level array
        // supplies the image of that level, and a plain image can serve level 0 alone.
        if (ctx.profile.support_image_load_store_lod) {
            image = LoadImage(ctx, texture);
            operands.Add(spv::ImageOperandsLodMask, lod);
        } else if (IsPerLevel(texture)) {
            image = LoadImage(ctx, texture, lod);
        } else {
            if (!IsBaseLevel(ctx, lod)) {
                UNREACHABLE_MSG("Unsupported ImageRead with Lod");
            }
            image = LoadImage(ctx, texture);
        }
        if (IsMultisampled(texture)) {
            // Sample has a higher bit than Lod, so it is added after the level has been handled.
            operands.Add(spv::ImageOperandsSampleMask, ms);
        }
        const Id texel = ctx.OpImageRead(result_type, image, coords, operands.Mask(),
                                         operands.Operands());
        return AsFloat4(ctx, texture, texel);
    }
    const Id image = LoadImage(ctx, texture);
    if (texture.view_type == ImageType::Color2DMsaa) {
        if (ms.IsValid()) {
            // The index is wrapped by the sample count to stay in range: with 4 samples, index 5
            // reads sample 1.
            const Id samples = ctx.OpImageQuerySamples(ctx.u32_id[0], image);
            operands.Add(spv::ImageOperandsSampleMask, ctx.OpUMod(ctx.u32_id[0], ms, samples));
        }
    } else {
        // The sample index is then ignored and the fetch goes on with the level alone.
        if (ms.IsValid()) {
            LOG_ERROR("Render.Recompiler", "image is not MS but ms operand is provided");
        }
        // A fetch from a single-sampled image takes no Sample operand.
        operands.Add(spv::ImageOperandsLodMask, lod);
    }
    const Id texel =
        ctx.OpImageFetch(result_type, image, coords, operands.Mask(), operands.Operands());
    return AsFloat4(ctx, texture, texel);
}

void EmitImageWrite(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms,
                    Id texel) {
    const TextureDefinition& texture = TextureOf(ctx, handle);
    ImageOperands operands;
    Id image;
    // The level is handled as in EmitImageRead, but this function also logs a warning when it must
    // do without the Lod operand.
    if (ctx.profile.support_image_load_store_lod) {
        image = LoadImage(ctx, texture);
        operands.Add(spv::ImageOperandsLodMask, lod);
    } else if (IsPerLevel(texture)) {
        if (lod.IsValid()) {
            LOG_WARNING("Render", "Fallback for ImageWrite with LOD");
        }
        // The level selects the array element, so it must not be repeated as an operand.
        image = LoadImage(ctx, texture, lod);
    } else {
        if (!IsBaseLevel(ctx, lod)) {
            LOG_WARNING("Render", "Fallback for ImageWrite with LOD");
            // The image is known not to be per-level in this branch, so the assertion fails and a
            // level other than the base one stops here instead of overwriting level 0.
            ASSERT(IsPerLevel(texture));
        }
        image = LoadImage(ctx, texture);
    }
    // Only a multisampled image takes a Sample operand; the passes give every
    // write one.
    if (IsMultisampled(texture)) {
        operands.Add(spv::ImageOperandsSampleMask, ms);
    }
    // The reverse of AsFloat4: the bits go back to the image's integer type, which the write needs
    // for its texel.
    const Id value = texture.is_integer ? ctx.OpBitcast(DataVector(texture), texel) : texel;
    ctx.OpImageWrite(image, coords, value, operands.Mask(), operands.Operands());
}

Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst*, Id cube_coords) {
    // The face index relies on an AMD extension, so a host without it cannot run this instruction
    // and translation stops.
    if (ctx.profile.support_gcn_shader == 0) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    // The module must declare the extension that provides this instruction. The face index itself
    // is returned as a float.
    ctx.AddExtension("SPV_AMD_gcn_shader");
    return ctx.OpCubeFaceIndexAMD(ctx.f32_id[0], cube_coords);
}

} // namespace Shader::Backend::SPIRV
