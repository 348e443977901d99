/*
 * Turns the IR's bit casts, numeric conversions, packing and vector composites into SPIR-V. An
 * emitter appends its instructions through the shared context and returns the Id of the result.
 * The type arrays are indexed by component count minus one, so u32_id[0] is the scalar and
 * u32_id[3] the four-component vector. The bit-field packers take integer vectors as float vectors
 * that carry the bits: packing bitcasts to u32, splits and inserts, while unpacking extracts,
 * builds a u32 vector and bitcasts back. The norm and ufloat variants exchange real float values
 * instead and convert them on the way.
 */
#include <array>
#include <utility>

#include "shader_recompiler/backend/spirv/emit_context.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Backend::SPIRV {
namespace {

// A bit field as (offset, count).
using BitField = std::pair<u32, u32>;
using BitFields = std::array<BitField, 4>;

// Component i sits at bit 8 * i, so component 0 is the low byte.
constexpr BitFields Fields4x8{{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
// The widths add up to 32: x, y and z take ten bits each from the bottom and w keeps the top two.
constexpr BitFields Fields2_10_10_10{{{0, 10}, {10, 10}, {20, 10}, {30, 2}}};

// Emits four extracts, one per field, and returns them in field order. The signed form copies the
// field's top bit upwards: a ten-bit field of 0x3FF gives -1 when signed and 1023 when unsigned. A
// field with a count of zero gives 0.
std::array<Id, 4> ExtractBitFields(EmitContext& ctx, bool is_signed, Id value,
                                   const BitFields& fields) {
    std::array<Id, 4> result;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Id offset = ctx.Constant(ctx.u32_id[0], fields[i].first);
        const Id count = ctx.Constant(ctx.u32_id[0], fields[i].second);
        // The result type stays u32 in both cases; the opcode alone decides whether the upper bits
        // are filled with the sign or with zeros.
        result[i] = is_signed ? ctx.OpBitFieldSExtract(ctx.u32_id[0], value, offset, count)
                              : ctx.OpBitFieldUExtract(ctx.u32_id[0], value, offset, count);
    }
    return result;
}

// Starts from the first value and inserts the others at their fields; only the
// first field's bits of the first value survive.
Id InsertBitFields(EmitContext& ctx, const std::array<Id, 4>& values, const BitFields& fields) {
    // The first value goes in unmasked. This works because the remaining fields of both layouts
    // cover all bits above the first one; a layout with a gap would let stray bits of this value
    // through.
    Id result = values[0];
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const Id offset = ctx.Constant(ctx.u32_id[0], fields[i].first);
        const Id count = ctx.Constant(ctx.u32_id[0], fields[i].second);
        // The insert takes the low bits of the value and drops the rest without saturating, so 300
        // in an eight-bit field becomes 44. With Fields4x8 the values 1, 2, 3, 4 grow to 0x201,
        // 0x30201 and finally 0x4030201.
        result = ctx.OpBitFieldInsert(ctx.u32_id[0], result, values[i], offset, count);
    }
    return result;
}

// The integer components of an f32x4 that carries them as bit patterns.
std::array<Id, 4> Components(EmitContext& ctx, Id vector) {
    // This has to be a bitcast: a numeric conversion would read the carried integers as floats and
    // destroy them.
    const Id bits = ctx.OpBitcast(ctx.u32_id[3], vector);
    std::array<Id, 4> result;
    for (u32 i = 0; i < 4; ++i) {
        result[i] = ctx.OpCompositeExtract(ctx.u32_id[0], bits, {i});
    }
    return result;
}

// Serves signed and unsigned input alike, since cutting a two's complement number to its low bits
// gives the same field either way.
Id PackFields4(EmitContext& ctx, Id vector, const BitFields& fields) {
    return InsertBitFields(ctx, Components(ctx, vector), fields);
}

// The returned f32x4 holds integer bit patterns, not numeric floats, so a user has to bitcast it
// before doing integer arithmetic.
Id UnpackFields4(EmitContext& ctx, bool is_signed, Id value, const BitFields& fields) {
    const auto parts = ExtractBitFields(ctx, is_signed, value, fields);
    const Id vector = ctx.OpCompositeConstruct(ctx.u32_id[3], {parts[0], parts[1], parts[2], parts[3]});
    return ctx.OpBitcast(ctx.f32_id[3], vector);
}

Id UnpackFields2x16(EmitContext& ctx, bool is_signed, Id value) {
    // BitFields has a fixed length of four, so the last two entries are padding. Their zero-width
    // extracts are still emitted, but parts[2] and parts[3] go nowhere.
    const BitFields fields{{{0, 16}, {16, 16}, {0, 0}, {0, 0}}};
    const auto parts = ExtractBitFields(ctx, is_signed, value, fields);
    const Id vector = ctx.OpCompositeConstruct(ctx.u32_id[1], {parts[0], parts[1]});
    return ctx.OpBitcast(ctx.f32_id[1], vector);
}

// Expects an f32x2 of bit patterns. Inserting y over bits 16 to 31 also clears what x had there,
// so x needs no mask: x = -1 and y = 2 give 0x0002FFFF.
Id Pack2x16(EmitContext& ctx, Id vector) {
    const Id bits = ctx.OpBitcast(ctx.u32_id[1], vector);
    const Id x = ctx.OpCompositeExtract(ctx.u32_id[0], bits, {0U});
    const Id y = ctx.OpCompositeExtract(ctx.u32_id[0], bits, {1U});
    return ctx.OpBitFieldInsert(ctx.u32_id[0], x, y, ctx.Constant(ctx.u32_id[0], 16U),
                                ctx.Constant(ctx.u32_id[0], 16U));
}

// The result is a constant composite, built from scalar constants known while emitting.
Id F32x4(EmitContext& ctx, f32 x, f32 y, f32 z, f32 w) {
    const Id type = ctx.f32_id[0];
    return ctx.OpConstantComposite(ctx.f32_id[3], {ctx.Constant(type, x), ctx.Constant(type, y),
                                                   ctx.Constant(type, z), ctx.Constant(type, w)});
}

// Clamps to [low, 1], scales, rounds to even and converts to integers kept as
// f32 bit patterns; the fields then cut negative values to their width.
Id Normalize2_10_10_10(EmitContext& ctx, Id vector, bool is_signed) {
    // The scale is the largest positive value of the field: 511 for ten signed bits and 1023 for
    // ten unsigned ones, with 1 and 3 for the two-bit w.
    const f32 low = is_signed ? -1.0f : 0.0f;
    const f32 scale = is_signed ? 511.0f : 1023.0f;
    const f32 scale_w = is_signed ? 1.0f : 3.0f;
    // Clamping comes before scaling so that the product fits its field. Without it, larger inputs
    // would wrap when the field is cut, and a negative input would be out of range for the
    // unsigned conversion.
    const Id clamped = ctx.OpFClamp(ctx.f32_id[3], vector, F32x4(ctx, low, low, low, low),
                                    F32x4(ctx, 1.0f, 1.0f, 1.0f, 1.0f));
    const Id scaled =
        ctx.OpFMul(ctx.f32_id[3], clamped, F32x4(ctx, scale, scale, scale, scale_w));
    // The conversion below truncates, so rounding must happen first. An unsigned 0.5 scales to
    // 511.5 and rounds to the even 512, where truncation would give 511.
    const Id rounded = ctx.OpRoundEven(ctx.f32_id[3], scaled);
    // A signed -1.0 arrives as -511, which is 0xFFFFFE01; its low ten bits, 0x201, are what the
    // packer later keeps.
    const Id integers = is_signed ? ctx.OpConvertFToS(ctx.u32_id[3], rounded)
                                  : ctx.OpConvertFToU(ctx.u32_id[3], rounded);
    // PackFields4 takes its integers as float bit patterns, so the result goes back into that
    // form.
    return ctx.OpBitcast(ctx.f32_id[3], integers);
}

// Picks the constant form when the IR instruction has immediates for all its arguments. The choice
// is made from the instruction, not from the Ids, so the elements passed must be the Ids of those
// same arguments: OpConstantComposite accepts constants and no run-time results.
template <typename... Ids>
Id Construct(EmitContext& ctx, IR::Inst* inst, Id type, Ids... elements) {
    if (inst->AreAllArgsImmediates()) {
        return ctx.OpConstantComposite(type, {elements...});
    }
    return ctx.OpCompositeConstruct(type, {elements...});
}

} // namespace

// --- Bit casts and 2x32 packing.

Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.u16_id, value);
}
Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.u32_id[0], value);
}
Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.f16_id[0], value);
}
Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.f32_id[0], value);
}
Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    // Component 0 becomes the low word: {1, 2} gives 0x0000000200000001.
    return ctx.OpBitcast(ctx.u64_id, value);
}
Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    // The inverse of the pack above, with the low word in component 0. The result is a true u32x2,
    // unlike that of the narrower unpackers below.
    return ctx.OpBitcast(ctx.u32_id[1], value);
}
Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.f64_id[0], value);
}
Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    // The double is split into its raw words, not converted: 1.0 gives {0, 0x3FF00000}.
    return ctx.OpBitcast(ctx.u32_id[1], value);
}

// --- Conversions.

Id EmitConvertS32F32(EmitContext& ctx, Id value) {
    // Truncates toward zero, so -1.7 becomes -1. The result type is u32 although the value is
    // signed; later instructions choose the signedness by their opcode. An input outside the
    // integer range has no defined result.
    return ctx.OpConvertFToS(ctx.u32_id[0], value);
}
Id EmitConvertS32F64(EmitContext& ctx, Id value) {
    return ctx.OpConvertFToS(ctx.u32_id[0], value);
}
Id EmitConvertU32F32(EmitContext& ctx, Id value) {
    // Negative inputs that do not truncate to zero are outside the range of this conversion, so a
    // caller with signed data needs the S32 form.
    return ctx.OpConvertFToU(ctx.u32_id[0], value);
}
Id EmitConvertF16F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.f16_id[0], value);
}
Id EmitConvertF32F16(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.f32_id[0], value);
}
Id EmitConvertF32F64(EmitContext& ctx, Id value) {
    // Narrowing may round, since f32 has fewer significand bits than f64; the widening to f64
    // below is exact.
    return ctx.OpFConvert(ctx.f32_id[0], value);
}
Id EmitConvertF64F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.f64_id[0], value);
}
Id EmitConvertF32S32(EmitContext& ctx, Id value) {
    // The opcode reads the u32 operand as signed: 0xFFFFFFFF becomes -1.0 here and about 4.29e9 in
    // the U32 form. Integers beyond 2^24 in magnitude may be rounded to fit f32.
    return ctx.OpConvertSToF(ctx.f32_id[0], value);
}
Id EmitConvertF32U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.f32_id[0], value);
}
Id EmitConvertF64S32(EmitContext& ctx, Id value) {
    // A double holds 32-bit integers exactly, so no rounding occurs here or in the unsigned form.
    return ctx.OpConvertSToF(ctx.f64_id[0], value);
}
Id EmitConvertF64U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.f64_id[0], value);
}
// The operand is already 16 bits wide; a same-width UConvert is invalid.
Id EmitConvertF32U16(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.f32_id[0], value);
}
Id EmitConvertU16U32(EmitContext& ctx, Id value) {
    // Narrowing keeps the low bits without saturating: 0x12345 becomes 0x2345.
    return ctx.OpUConvert(ctx.u16_id, value);
}
Id EmitConvertU32U16(EmitContext& ctx, Id value) {
    // Widening fills the upper half with zeros, so 0xFFFF stays 65535; sign extension needs
    // EmitConvertS32S16.
    return ctx.OpUConvert(ctx.u32_id[0], value);
}
Id EmitConvertU64U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.u64_id, value);
}
Id EmitConvertU8U32(EmitContext& ctx, Id value) {
    // Keeps the low byte, so 0x1FF becomes 0xFF.
    return ctx.OpUConvert(ctx.u8_id, value);
}
Id EmitConvertU32U8(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.u32_id[0], value);
}
Id EmitConvertS32S8(EmitContext& ctx, Id value) {
    // Copies the sign bit of the narrow operand upwards: the byte 0x80 becomes 0xFFFFFF80, which
    // is -128. The operand must really have an 8-bit type, because the opcode finds the sign bit
    // from that type.
    return ctx.OpSConvert(ctx.u32_id[0], value);
}
Id EmitConvertS32S16(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.u32_id[0], value);
}

// --- Packing with GLSL.std.450.

Id EmitPackUnorm2x16(EmitContext& ctx, Id value) {
    // Takes real float values, unlike the integer packers below. The instruction itself clamps to
    // [0, 1] and scales by 65535, so no preparation is needed; component 0 lands in the low half.
    return ctx.OpPackUnorm2x16(ctx.u32_id[0], value);
}
Id EmitPackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm2x16(ctx.u32_id[0], value);
}
Id EmitPackHalf2x16(EmitContext& ctx, Id value) {
    // The two values become half floats, with component 0 low: {1.0, -2.0} gives 0xC0003C00.
    return ctx.OpPackHalf2x16(ctx.u32_id[0], value);
}
Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm2x16(ctx.f32_id[1], value);
}
Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value) {
    // Dividing by 32767 would take 0x8000 slightly below -1.0; the instruction clamps it, so
    // 0x8000 and 0x8001 both unpack to -1.0.
    return ctx.OpUnpackSnorm2x16(ctx.f32_id[1], value);
}
Id EmitUnpackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackHalf2x16(ctx.f32_id[1], value);
}
Id EmitPackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm4x8(ctx.u32_id[0], value);
}
Id EmitPackSnorm4x8(EmitContext& ctx, Id value) {
    // Clamps to [-1, 1] and scales by 127, so -1.0 is stored as the byte 0x81.
    return ctx.OpPackSnorm4x8(ctx.u32_id[0], value);
}
Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm4x8(ctx.f32_id[3], value);
}
Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm4x8(ctx.f32_id[3], value);
}

// --- Packing with bit fields.

Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    // Shares its helper with the signed form: both keep the low 16 bits of a component and differ
    // in nothing else.
    return Pack2x16(ctx, value);
}
Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    return Pack2x16(ctx, value);
}
Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    // The flag asks for zero extension, so a half of 0xFFFF comes back as 65535; the signed form
    // below returns -1 for it.
    return UnpackFields2x16(ctx, false, value);
}
Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    return UnpackFields2x16(ctx, true, value);
}
Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    return PackFields4(ctx, value, Fields4x8);
}
Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return PackFields4(ctx, value, Fields4x8);
}
Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    return UnpackFields4(ctx, false, value, Fields4x8);
}
Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    // Sign extension undoes the cut made by the pack, so values from -128 to 127 survive a round
    // trip.
    return UnpackFields4(ctx, true, value, Fields4x8);
}
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    return PackFields4(ctx, value, Fields2_10_10_10);
}
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    // A w of -1 is stored as binary 11, the same bits as an unsigned 3; the choice of unpacker
    // decides which of them comes back.
    return PackFields4(ctx, value, Fields2_10_10_10);
}
Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackFields4(ctx, false, value, Fields2_10_10_10);
}
Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    // With sign extension, x, y and z range from -512 to 511 and w from -2 to 1.
    return UnpackFields4(ctx, true, value, Fields2_10_10_10);
}
Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    // Normalizing must come first, since PackFields4 cuts bits and knows nothing of floats. {1, 0,
    // 0, 1} becomes {1023, 0, 0, 3} and packs to 0xC00003FF.
    return PackFields4(ctx, Normalize2_10_10_10(ctx, value, false), Fields2_10_10_10);
}
Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    // {-1, 0, 0, -1} becomes {-511, 0, 0, -1} and packs to 0xC0000201.
    return PackFields4(ctx, Normalize2_10_10_10(ctx, value, true), Fields2_10_10_10);
}
Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const auto parts = ExtractBitFields(ctx, false, value, Fields2_10_10_10);
    const Id integers =
        ctx.OpCompositeConstruct(ctx.u32_id[3], {parts[0], parts[1], parts[2], parts[3]});
    // A numeric conversion, not a bitcast: the result of this unpacker is a vector of real floats.
    const Id floats = ctx.OpConvertUToF(ctx.f32_id[3], integers);
    // The divisor is the largest value of each field, so a full field gives exactly 1.0, and a w
    // of 1 gives one third.
    return ctx.OpFDiv(ctx.f32_id[3], floats, F32x4(ctx, 1023.0f, 1023.0f, 1023.0f, 3.0f));
}
// The most negative field value unpacks to -1.0, as snorm conversion gives it.
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    // The fields must be sign-extended, because the conversion below reads all 32 bits: 0x3FF has
    // to arrive as -1, not as 1023.
    const auto parts = ExtractBitFields(ctx, true, value, Fields2_10_10_10);
    const Id integers =
        ctx.OpCompositeConstruct(ctx.u32_id[3], {parts[0], parts[1], parts[2], parts[3]});
    const Id floats = ctx.OpConvertSToF(ctx.f32_id[3], integers);
    const Id scaled = ctx.OpFDiv(ctx.f32_id[3], floats, F32x4(ctx, 511.0f, 511.0f, 511.0f, 1.0f));
    // -512 / 511 is about -1.002 and a w of -2 gives -2.0; the maximum brings both up to -1.0.
    return ctx.OpFMax(ctx.f32_id[3], scaled, F32x4(ctx, -1.0f, -1.0f, -1.0f, -1.0f));
}
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id x = ctx.OpCompositeExtract(ctx.f32_id[0], value, {0U});
    const Id y = ctx.OpCompositeExtract(ctx.f32_id[0], value, {1U});
    const Id z = ctx.OpCompositeExtract(ctx.f32_id[0], value, {2U});
    // The narrow float encodings come from helper functions in the module, called by Id. They
    // return the encoded bits in a u32, so those Ids must name functions of this module.
    const Id x11 = ctx.OpFunctionCall(ctx.u32_id[0], ctx.f32_to_uf11, {x});
    const Id y11 = ctx.OpFunctionCall(ctx.u32_id[0], ctx.f32_to_uf11, {y});
    const Id z10 = ctx.OpFunctionCall(ctx.u32_id[0], ctx.f32_to_uf10, {z});
    // x keeps bits 0 to 10 and y takes 11 to 21. The next insert puts z into 22 to 31, which
    // completes the word with no bit left over from x.
    const Id xy = ctx.OpBitFieldInsert(ctx.u32_id[0], x11, y11, ctx.Constant(ctx.u32_id[0], 11U),
                                       ctx.Constant(ctx.u32_id[0], 11U));
    return ctx.OpBitFieldInsert(ctx.u32_id[0], xy, z10, ctx.Constant(ctx.u32_id[0], 22U),
                                ctx.Constant(ctx.u32_id[0], 10U));
}
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    // Zero-extends the field, so the helper functions receive its bits alone at the bottom of a
    // u32. The offsets used below mirror those of the pack.
    const auto field = [&](u32 offset, u32 count) {
        return ctx.OpBitFieldUExtract(ctx.u32_id[0], value, ctx.Constant(ctx.u32_id[0], offset),
                                      ctx.Constant(ctx.u32_id[0], count));
    };
    const Id x = ctx.OpFunctionCall(ctx.f32_id[0], ctx.uf11_to_f32, {field(0, 11)});
    const Id y = ctx.OpFunctionCall(ctx.f32_id[0], ctx.uf11_to_f32, {field(11, 11)});
    const Id z = ctx.OpFunctionCall(ctx.f32_id[0], ctx.uf10_to_f32, {field(22, 10)});
    return ctx.OpCompositeConstruct(ctx.f32_id[2], {x, y, z});
}

// --- Composites.

Id EmitCompositeConstructU32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    return Construct(ctx, inst, ctx.u32_id[1], e1, e2);
}
Id EmitCompositeConstructU32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3) {
    return Construct(ctx, inst, ctx.u32_id[2], e1, e2, e3);
}
Id EmitCompositeConstructU32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4) {
    return Construct(ctx, inst, ctx.u32_id[3], e1, e2, e3, e4);
}
Id EmitCompositeConstructU32x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    // The elements are two-component vectors: e1 fills components 0 and 1 and e2 fills 2 and 3,
    // hence the four-component type.
    return Construct(ctx, inst, ctx.u32_id[3], e1, e2);
}
Id EmitCompositeConstructF32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    return Construct(ctx, inst, ctx.f32_id[1], e1, e2);
}
Id EmitCompositeConstructF32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3) {
    return Construct(ctx, inst, ctx.f32_id[2], e1, e2, e3);
}
Id EmitCompositeConstructF32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4) {
    return Construct(ctx, inst, ctx.f32_id[3], e1, e2, e3, e4);
}
Id EmitCompositeConstructF32x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    return Construct(ctx, inst, ctx.f32_id[3], e1, e2);
}

// Defines the extract and insert emitters for one vector width. An extract yields the scalar type
// at index 0, while an insert yields the whole vector, at index n - 1. The SPIR-V insert takes the
// object before the composite, the reverse of the emitter's parameters. The index is a literal in
// the instruction, so it must be known while emitting and lie below n.
#define COMPOSITE_ACCESS(kind, scalar, n)                                                          \
    Id EmitCompositeExtract##kind##x##n(EmitContext& ctx, Id composite, u32 index) {               \
        return ctx.OpCompositeExtract(ctx.scalar[0], composite, {index});                          \
    }                                                                                              \
    Id EmitCompositeInsert##kind##x##n(EmitContext& ctx, Id composite, Id object, u32 index) {     \
        return ctx.OpCompositeInsert(ctx.scalar[n - 1], object, composite, {index});               \
    }
COMPOSITE_ACCESS(U32, u32_id, 2)
COMPOSITE_ACCESS(U32, u32_id, 3)
COMPOSITE_ACCESS(U32, u32_id, 4)
COMPOSITE_ACCESS(F32, f32_id, 2)
COMPOSITE_ACCESS(F32, f32_id, 3)
COMPOSITE_ACCESS(F32, f32_id, 4)
#undef COMPOSITE_ACCESS

Id EmitCompositeShuffleU32x2(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1) {
    return ctx.OpVectorShuffle(ctx.u32_id[1], a, b, {i0, i1});
}
// The result width follows the number of indices and need not match the width of a or b.
Id EmitCompositeShuffleU32x3(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2) {
    return ctx.OpVectorShuffle(ctx.u32_id[2], a, b, {i0, i1, i2});
}
Id EmitCompositeShuffleU32x4(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2, u32 i3) {
    return ctx.OpVectorShuffle(ctx.u32_id[3], a, b, {i0, i1, i2, i3});
}
Id EmitCompositeShuffleF32x2(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1) {
    return ctx.OpVectorShuffle(ctx.f32_id[1], a, b, {i0, i1});
}
Id EmitCompositeShuffleF32x3(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2) {
    return ctx.OpVectorShuffle(ctx.f32_id[2], a, b, {i0, i1, i2});
}
// With two four-component inputs, the indices 0, 1, 4, 5 give the first two components of a
// followed by the first two of b.
Id EmitCompositeShuffleF32x4(EmitContext& ctx, Id a, Id b, u32 i0, u32 i1, u32 i2, u32 i3) {
    return ctx.OpVectorShuffle(ctx.f32_id[3], a, b, {i0, i1, i2, i3});
}

} // namespace Shader::Backend::SPIRV
