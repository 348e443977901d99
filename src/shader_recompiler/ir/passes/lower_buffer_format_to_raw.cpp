/*
 * Rewrites typed buffer loads and stores as raw accesses plus explicit conversion code. For each
 * access, DeriveFormat settles the data format, packing, number conversion and swizzle from the
 * instruction or the buffer's sharp, and IsValid decides whether that combination can be lowered.
 * A load then goes raw read, unpack, number conversion, swizzle; a store runs the same steps
 * backwards. The typed instruction is removed at the end, after a load's uses have been moved to
 * the new value.
 */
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
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Optimization {

using AmdGpu::NumberConversion;
using AmdGpu::NumberFormat;
using IR::F32;
using IR::Inst;
using IR::IREmitter;
using IR::Opcode;
using IR::U32;
using IR::Value;

namespace {

// These formats skip packing: LowerLoad and LowerStore move their channels directly as F32.
bool Is32BitChannels(u32 format) {
    return format == 4 || format == 11 || format == 13 || format == 14;
}

// Maps a number format to one the pack and unpack helpers are given. Several inputs share a
// result, for example 2 and, with 32-bit channels, 0 both give 4; what sets them apart is left to
// the NumberConversion, which DeriveFormat works out from the unmapped number.
u32 PackingFormat(u32 n, u32 format) {
    switch (n) {
    case 0:
        return Is32BitChannels(format) ? 4 : 0;
    case 1:
        return 1;
    case 2:
        return 4;
    case 3:
    case 6:
        return 5;
    case 7:
        // IsValid refuses 7 together with format 1, so that pair is packed as 4.
        return format == 1 ? 4 : 7;
    default:
        return n;
    }
}

// What one typed access converts by.
struct FormatInfo {
    u32 format = 0;    // data format, 7 and 8 read as 6 and 9
    u32 packing = 0;   // number format for packing and unpacking
    // Applied to each channel after unpacking on a load and before packing on a store.
    NumberConversion conversion = NumberConversion::None;
    // Channels held in memory; a load fills the remaining ones with zero before the swizzle.
    u32 components = 0;
    std::array<u32, 4> swizzle{}; // 0 zero, 1 one, 4 to 7 channels X to W
};

FormatInfo DeriveFormat(const Inst& inst, const AmdGpu::Buffer& buffer) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    // A nonzero dfmt on the instruction overrides the sharp completely: number format and swizzle
    // then come from the instruction's side too, never a mix of both.
    const bool own = flags.dfmt != 0;
    const u32 raw = own ? flags.dfmt : static_cast<u32>(buffer.data_format);
    const u32 n = own ? flags.nfmt : static_cast<u32>(buffer.num_format);
    FormatInfo info;
    // Formats 7 and 8 are handled as 6 and 9 with their channels in another order; the swizzles
    // below make up for the difference, so they must test raw and not info.format.
    info.format = raw == 7 ? 6 : (raw == 8 ? 9 : raw);
    info.packing = PackingFormat(n, raw);
    info.conversion = ReadNumberConversion(n, raw);
    info.components = AmdGpu::NumComponents(static_cast<AmdGpu::DataFormat>(info.format));
    if (own) {
        switch (raw) {
        case 1: case 2: case 4:
            // These formats hold one channel, and W repeats it: a load yields (X, 0, 0, X).
            info.swizzle = {4, 5, 6, 4};
            break;
        case 7:
            info.swizzle = {6, 5, 4, 7};
            break;
        case 8:
            info.swizzle = {7, 6, 5, 4};
            break;
        default:
            info.swizzle = {4, 5, 6, 7};
            break;
        }
        return info;
    }
    std::array<u32, 4> s{static_cast<u32>(buffer.dst_sel_x), static_cast<u32>(buffer.dst_sel_y),
                         static_cast<u32>(buffer.dst_sel_z), static_cast<u32>(buffer.dst_sel_w)};
    // The single-channel rule for sharps: a selector asking for W gets X. A sharp selecting (0, 0,
    // 0, 7) becomes (0, 0, 0, 4), so a load returns the channel in W and a store takes it from
    // there.
    if (raw == 1 || raw == 2 || raw == 4) {
        for (u32& select : s) {
            select = select == 7 ? 4 : select;
        }
    } else if (raw == 7) {
        // Positions are exchanged, not selector values: 4, 5, 6, 7 becomes 6, 5, 4, 7, as in the
        // instruction's own case above. Format 8 likewise reverses all four.
        std::swap(s[0], s[2]);
    } else if (raw == 8) {
        s = {s[3], s[2], s[1], s[0]};
    }
    info.swizzle = s;
    return info;
}

// Accepts just the pairs that the lowering switches can handle; each format passed here has a case
// in both LowerLoad and LowerStore, so a format added to one place must be added to all three.
// Format 0 and unlisted ones are refused.
bool IsValid(const FormatInfo& f) {
    const u32 F = f.format;
    const u32 R = f.packing;
    bool valid = false;
    switch (F) {
    case 1: case 2: case 3: case 5: case 6: case 9: case 10: case 12:
        valid = R != 6;
        break;
    case 4: case 11: case 13: case 14:
        valid = R == 4 || R == 5 || R == 7;
        break;
    default:
        break;
    }
    // Format 6 exists only with packing 7, whereas 1, 3, 9 and 10 never take it.
    if (F == 6 && R != 7) {
        return false;
    }
    if ((F == 1 || F == 3 || F == 9 || F == 10) && R == 7) {
        return false;
    }
    return valid;
}

Value Element(IREmitter& ir, const Value& vector, size_t k) {
    return ir.CompositeExtract(vector, k);
}

// A count of 1 gives the bare scalar, which is what the one-component F32 store is handed.
// Elements past the count are not read and may be empty values.
Value Construct(IREmitter& ir, const std::array<Value, 4>& v, size_t count) {
    switch (count) {
    case 1:
        return v[0];
    case 2:
        return ir.CompositeConstruct(v[0], v[1]);
    case 3:
        return ir.CompositeConstruct(v[0], v[1], v[2]);
    default:
        return ir.CompositeConstruct(v[0], v[1], v[2], v[3]);
    }
}

void LowerLoad(Inst& inst, const FormatInfo& f) {
    IREmitter ir{inst};
    const NumberFormat R = static_cast<NumberFormat>(f.packing);
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    std::array<Value, 4> comps{};
    // Copies the first count elements of a vector into comps, starting at channel first.
    const auto take = [&](const Value& vector, u32 count, u32 first = 0) {
        for (u32 i = 0; i < count; ++i) {
            comps[first + i] = Element(ir, vector, i);
        }
    };
    switch (f.format) {
    case 1:
        // The helper unpacks four channels, but only the first came from memory, so the others are
        // dropped.
        take(ir.Unpack4x8(R, U32{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))}), 1);
        break;
    case 2:
        take(ir.Unpack2x16(R, U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))}), 1);
        break;
    case 3:
        take(ir.Unpack4x8(R, U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))}), 2);
        break;
    case 5:
        take(ir.Unpack2x16(R, U32{ir.LoadBufferU32(1, handle, address, flags)}), 2);
        break;
    case 6:
        take(ir.Unpack10_11_11(R, U32{ir.LoadBufferU32(1, handle, address, flags)}), 3);
        break;
    case 9:
        take(ir.Unpack2_10_10_10(R, U32{ir.LoadBufferU32(1, handle, address, flags)}), 4);
        break;
    case 10:
        take(ir.Unpack4x8(R, U32{ir.LoadBufferU32(1, handle, address, flags)}), 4);
        break;
    case 12: {
        const Value dwords = ir.LoadBufferU32(2, handle, address, flags);
        take(ir.Unpack2x16(R, U32{Element(ir, dwords, 0)}), 2);
        // The second dword holds channels 2 and 3, hence the offset of 2.
        take(ir.Unpack2x16(R, U32{Element(ir, dwords, 1)}), 2, 2);
        break;
    }
    case 4: case 11: case 13: case 14: {
        ASSERT(f.packing == 4 || f.packing == 5 || f.packing == 7);
        const Value loaded =
            ir.LoadBufferF32(static_cast<int>(f.components), handle, address, flags);
        // A one-component load is already a scalar and has no elements to extract.
        if (f.components == 1) {
            comps[0] = loaded;
        } else {
            take(loaded, f.components);
        }
        break;
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", f.format);
    }
    std::array<Value, 4> v;
    for (u32 i = 0; i < 4; ++i) {
        v[i] = i < f.components
                   ? Value{IR::ApplyReadNumberConversion(ir, F32{comps[i]}, f.conversion)}
                   : Value{ir.Imm32(0.0f)};
    }
    // The shuffle numbers these constants 0 to 3 and the loaded channels 4 to 7, so selectors
    // serve as indices unchanged: 0 picks 0.0, 1 picks 1.0 and 6 picks channel Z. Selectors 2 and
    // 3 fall back to index 0.
    const Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f),
                                                  ir.Imm32(0.0f));
    const auto index = [](u32 select) -> size_t {
        return select >= 4 && select <= 7 ? select : (select == 1 ? 1 : 0);
    };
    inst.ReplaceUsesWith(ir.CompositeShuffle(constants, Construct(ir, v, 4), index(f.swizzle[0]),
                                             index(f.swizzle[1]), index(f.swizzle[2]),
                                             index(f.swizzle[3])));
}

void LowerStore(Inst& inst, const FormatInfo& f) {
    IREmitter ir{inst};
    const NumberFormat R = static_cast<NumberFormat>(f.packing);
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    const Value value = inst.Arg(2);
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    std::array<Value, 4> c;
    // Inverts the swizzle: channel i takes the first component whose selector names it, and stays
    // 0.0 if none does. With 6, 5, 4, 7, channel X is selected at position 2 and so stores the
    // value's Z. With 4, 5, 6, 4 the break makes X win over W.
    for (u32 i = 0; i < 4; ++i) {
        c[i] = ir.Imm32(0.0f);
        for (u32 j = 0; j < 4; ++j) {
            if (f.swizzle[j] == 4 + i) {
                c[i] = Element(ir, value, j);
                break;
            }
        }
    }
    for (u32 i = 0; i < f.components; ++i) {
        c[i] = IR::ApplyWriteNumberConversion(ir, F32{c[i]}, f.conversion);
    }
    const Value zero = ir.Imm32(0.0f);
    switch (f.format) {
    case 1:
        // Pack4x8 wants four channels, so zeros pad the vector; channel X lands in the low byte,
        // which is the part the narrowing keeps.
        ir.StoreBufferU8(
            handle, address,
            IR::U8{ir.UConvert(8, ir.Pack4x8(R, Construct(ir, {c[0], zero, zero, zero}, 4)))},
            flags);
        break;
    case 2:
        ir.StoreBufferU16(handle, address,
                          IR::U16{ir.UConvert(16, ir.Pack2x16(R, Construct(ir, {c[0], zero}, 2)))},
                          flags);
        break;
    case 3:
        ir.StoreBufferU16(
            handle, address,
            IR::U16{ir.UConvert(16, ir.Pack4x8(R, Construct(ir, {c[0], c[1], zero, zero}, 4)))},
            flags);
        break;
    case 5:
        ir.StoreBufferU32(1, handle, address, ir.Pack2x16(R, Construct(ir, c, 2)), flags);
        break;
    case 6:
        ir.StoreBufferU32(1, handle, address, ir.Pack10_11_11(R, Construct(ir, c, 3)), flags);
        break;
    case 9:
        ir.StoreBufferU32(1, handle, address, ir.Pack2_10_10_10(R, Construct(ir, c, 4)), flags);
        break;
    case 10:
        ir.StoreBufferU32(1, handle, address, ir.Pack4x8(R, Construct(ir, c, 4)), flags);
        break;
    case 12: {
        // Same split as in the load: channels X and Y in the first dword, Z and W in the second.
        const U32 low = ir.Pack2x16(R, Construct(ir, {c[0], c[1]}, 2));
        const U32 high = ir.Pack2x16(R, Construct(ir, {c[2], c[3]}, 2));
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(low, high), flags);
        break;
    }
    case 4: case 11: case 13: case 14:
        ASSERT(f.packing == 4 || f.packing == 5 || f.packing == 7);
        ir.StoreBufferF32(static_cast<int>(f.components), handle, address,
                          Construct(ir, c, f.components), flags);
        break;
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", f.format);
    }
}

// For a load, the uses must have been replaced before this. The caller's iterator must already be
// past the instruction, since erasing unlinks it from the list.
void RemoveFromBlock(Inst& inst) {
    inst.Invalidate();
    inst.GetParent()->Instructions().erase(IR::Block::InstructionList::s_iterator_to(inst));
}

} // namespace

void LowerBufferFormatToRaw(IR::Program& program) {
    const Info& info = program.info;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            // Advanced before any change, so the current instruction can be erased and the raw
            // ones emitted at its position are not visited.
            ++it;
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadBufferFormatF32 && op != Opcode::StoreBufferFormatF32) {
                continue;
            }
            // Argument 0 has to be an immediate index into info.buffers by now, so this pass must
            // follow the one that patches buffer accesses.
            const AmdGpu::Buffer buffer = info.buffers[inst.Arg(0).U32()].GetSharp(info);
            const FormatInfo format = DeriveFormat(inst, buffer);
            const bool load = op == Opcode::LoadBufferFormatF32;
            // Taken for every pair IsValid refuses, including one given by the instruction itself.
            // A load then reads four zeros, whatever its swizzle, and a store is dropped.
            if (!IsValid(format)) {
                LOG_WARNING("Render.Recompiler", "Skipping lowering for null buffer sharp");
                if (load) {
                    IREmitter ir{inst};
                    inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                               ir.Imm32(0.0f), ir.Imm32(0.0f)));
                }
                RemoveFromBlock(inst);
                continue;
            }
            if (load) {
                LowerLoad(inst, format);
            } else {
                LowerStore(inst, format);
            }
            RemoveFromBlock(inst);
        }
    }
}

} // namespace Shader::Optimization
