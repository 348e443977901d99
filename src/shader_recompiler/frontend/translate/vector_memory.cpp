/*
 * Translates buffer and image instructions into IR loads, stores, atomics, queries and samples.
 * EmitVectorMemory picks a handler by opcode and passes on what the opcode implies, such as
 * component count, width or atomic operation; the remaining details come from the instruction's
 * control bits. A handler builds the descriptor from scalar registers and the address from vector
 * registers, then moves data between IR values and consecutive vector registers. Buffer data is
 * found through sources[1] and image data through dests[0], for loads and stores alike. Outside
 * gathers, dmask packs image data, so a channel left out takes up no register.
 */
#include "shader_recompiler/frontend/translate/vector_memory.h"

#include <array>
#include <bit>

#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// Descriptor operands count in groups of four scalar registers, so operand 3 starts at register
// 12. A 256-bit image descriptor spans two such groups.
constexpr u32 kScalarsPerResource = 4;

IR::ScalarReg ResourceReg(const InstOperand& operand) {
    return static_cast<IR::ScalarReg>(operand.raw * kScalarsPerResource);
}

// Vector operands are plain register numbers and, unlike descriptor operands, are not scaled.
IR::VectorReg VectorRegOf(const InstOperand& operand) {
    return static_cast<IR::VectorReg>(operand.raw);
}

bool VmemHasBit(u32 mask, u32 bit) {
    return ((mask >> bit) & 1) != 0;
}

// The untyped flags of a buffer access; the typed loads and stores add to them.
IR::BufferInstInfo BufferFlags(const GcnInst& inst) {
    const auto& mubuf = inst.control.mubuf;
    // Starting from zeroed flags matters: `typed`, `dfmt` and `nfmt` keep that state unless
    // TypedBufferFlags sets them.
    IR::BufferInstInfo info{};
    info.idxen = mubuf.idxen;
    info.offen = mubuf.offen;
    info.offset = mubuf.offset;
    info.slc = mubuf.slc;
    info.glc = mubuf.glc;
    return info;
}

// The two parameters differ in where the format comes from. An instruction-typed access carries
// dfmt and nfmt in its own encoding; a buffer-typed one takes the descriptor's format, so only
// `typed` is set and the two fields stay zero.
IR::BufferInstInfo TypedBufferFlags(const GcnInst& inst, bool is_inst_typed, bool is_buffer_typed) {
    IR::BufferInstInfo info = BufferFlags(inst);
    info.typed = is_inst_typed || is_buffer_typed;
    if (is_inst_typed) {
        info.dfmt = inst.control.mtbuf.dfmt;
        info.nfmt = inst.control.mtbuf.nfmt;
    }
    return info;
}

// Four consecutive registers from `first` as one U32x4 composite.
IR::Value ScalarQuad(IR::IREmitter& ir, IR::ScalarReg first) {
    return ir.CompositeConstruct(ir.GetScalarReg(first), ir.GetScalarReg(first + 1),
                                 ir.GetScalarReg(first + 2), ir.GetScalarReg(first + 3));
}

// Reads four registers however many coordinates the image needs. T is the type the address is read
// as: integers for loads, stores and atomics, floats for sampling and level queries.
template <typename T>
IR::Value VectorQuad(IR::IREmitter& ir, IR::VectorReg first) {
    return ir.CompositeConstruct(ir.GetVectorReg<T>(first), ir.GetVectorReg<T>(first + 1),
                                 ir.GetVectorReg<T>(first + 2), ir.GetVectorReg<T>(first + 3));
}

// The two halves of an image descriptor; a 128-bit descriptor has no high half.
struct ImageSharp {
    IR::Value low;
    IR::Value high;
};

// Takes the first descriptor register as a parameter so that EmitImageSample can supply its own;
// the overload below takes it from the instruction.
ImageSharp ImageDescriptor(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp) {
    const IR::Value low = ScalarQuad(ir, tsharp);
    // With r128 the next four scalar registers are not part of the descriptor, so the high half
    // stays an empty Value instead of picking up unrelated contents.
    const IR::Value high = inst.control.mimg.r128 ? IR::Value{} : ScalarQuad(ir, tsharp + 4);
    return {low, high};
}

ImageSharp ImageDescriptor(IR::IREmitter& ir, const GcnInst& inst) {
    return ImageDescriptor(ir, inst, ResourceReg(inst.sources[2]));
}

IR::Value ImageHandle(IR::IREmitter& ir, const ImageSharp& sharp) {
    return ir.ImageHandle(sharp.low, sharp.high);
}

// The flags of image accesses that do not sample: the array and
// descriptor-size bits, plus the explicit level of the mip forms.
IR::TextureInstInfo ImageAccessFlags(const GcnInst& inst, bool has_mip = false) {
    IR::TextureInstInfo info{};
    info.lod = has_mip;
    info.array = inst.control.mimg.da;
    info.r128 = inst.control.mimg.r128;
    return info;
}

// Writes the components of `value` that dmask selects to consecutive VGPRs.
template <typename T>
void WriteMaskedComponents(IR::IREmitter& ir, const GcnInst& inst, const IR::Value& value) {
    IR::VectorReg dst = VectorRegOf(inst.dests[0]);
    const u32 dmask = inst.control.mimg.dmask;
    // The destination advances only after a selected component. A dmask of 0b1010 puts component 1
    // in the first register and component 3 in the second; a dmask of zero writes nothing.
    for (u32 k = 0; k < 4; ++k) {
        if (VmemHasBit(dmask, k)) {
            ir.SetVectorReg(dst, T{ir.CompositeExtract(value, k)});
            dst = dst + 1;
        }
    }
}

// A 64-bit address in vaddr replaces index and offset: the dwords are read
// straight from memory at that address plus the descriptor's 48-bit base.
void LoadAbsolute(IR::IREmitter& ir, const GcnInst& inst, const IR::U32& scalar_offset,
                  u32 num_dwords) {
    const IR::VectorReg vaddr = VectorRegOf(inst.sources[0]);
    const IR::ScalarReg sharp = ResourceReg(inst.sources[2]);
    const IR::U64 vector_address =
        ir.PackUint2x32(ir.CompositeConstruct(ir.GetVectorReg(vaddr), ir.GetVectorReg(vaddr + 1)));
    // The descriptor's second word holds base bits 32 to 47 in its low half. The other half holds
    // different fields and would corrupt the address if it were not masked off.
    const IR::U32 base_hi{ir.BitwiseAnd(ir.GetScalarReg(sharp + 1), ir.Imm32(0xFFFFu))};
    const IR::U64 base = ir.PackUint2x32(ir.CompositeConstruct(ir.GetScalarReg(sharp), base_hi));
    // Both offsets are joined as one 32-bit value and widened without sign, so they can only move
    // the address upward.
    const IR::U32 offset{
        ir.IAdd(scalar_offset, ir.Imm32(static_cast<u32>(inst.control.mubuf.offset)))};
    const IR::U64 sum{ir.IAdd(vector_address, base)};
    const IR::U64 address{ir.IAdd(sum, IR::U64{ir.UConvert(64, offset)})};
    const IR::Value words = ir.UnpackUint2x32(address);
    const IR::VectorReg vdata = VectorRegOf(inst.sources[1]);
    // The address is complete before the first register is written, so a destination that overlaps
    // vaddr does not disturb the later reads.
    for (u32 i = 0; i < num_dwords; ++i) {
        ir.SetVectorReg(vdata + static_cast<int>(i), ir.ReadConst(words, ir.Imm32(i)));
    }
}

} // namespace

// In the buffer calls the two booleans are is_inst_typed and is_buffer_typed, in that order, and
// the leading number is the count of data registers. An opcode without a case goes to
// LogMissingOpcode and gets no memory operation here.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    // Buffer loads and stores.
    case Opcode::BUFFER_LOAD_FORMAT_X:
        // The FORMAT opcodes set the second flag: the element format is the descriptor's, and the
        // opcode gives only the number of components.
        return BUFFER_LOAD(1, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, false, true, inst);
    case Opcode::BUFFER_LOAD_UBYTE:
        // The narrow forms state their width and, for loads, whether to extend the sign. The dword
        // forms leave these to the default arguments of the declaration.
        return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, true);
    case Opcode::BUFFER_LOAD_DWORD:
        return BUFFER_LOAD(1, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, false, inst);
    case Opcode::BUFFER_STORE_BYTE:
        return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return BUFFER_STORE(1, false, false, inst, 16);
    case Opcode::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_X:
        // The TBUFFER forms set the first flag instead, because their encoding carries the format.
        return BUFFER_LOAD(1, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, true, false, inst);

    // Buffer atomics.
    case Opcode::BUFFER_ATOMIC_SWAP:
        // T cannot be deduced from the arguments, so these calls use the default type of the
        // declaration, while the float and 64-bit forms below name theirs.
        return BUFFER_ATOMIC(AtomicOp::Swap, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC(AtomicOp::CmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC(AtomicOp::Add, inst);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC(AtomicOp::Umax, inst);
    case Opcode::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC(AtomicOp::And, inst);
    case Opcode::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC(AtomicOp::Or, inst);
    case Opcode::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC(AtomicOp::Xor, inst);
    case Opcode::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC(AtomicOp::Inc, inst);
    case Opcode::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC(AtomicOp::Dec, inst);
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::FCmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmin, inst);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmax, inst);
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        // Signed or unsigned lies in the AtomicOp and the width in the template argument, so the
        // 64-bit forms reuse the operations of the 32-bit ones.
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umax, inst);

    // Image loads, stores and queries.
    case Opcode::IMAGE_LOAD:
        // The flag marks the forms whose address includes an explicit mip level.
        return IMAGE_LOAD(false, inst);
    case Opcode::IMAGE_LOAD_MIP:
        return IMAGE_LOAD(true, inst);
    case Opcode::IMAGE_STORE:
        return IMAGE_STORE(false, inst);
    case Opcode::IMAGE_STORE_MIP:
        return IMAGE_STORE(true, inst);
    case Opcode::IMAGE_GET_RESINFO:
        return IMAGE_GET_RESINFO(inst);
    case Opcode::IMAGE_GET_LOD:
        return IMAGE_GET_LOD(inst);

    // Image atomics.
    case Opcode::IMAGE_ATOMIC_SWAP:
        return IMAGE_ATOMIC(AtomicOp::Swap, inst);
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
        return IMAGE_ATOMIC(AtomicOp::CmpSwap, inst);
    case Opcode::IMAGE_ATOMIC_ADD:
        return IMAGE_ATOMIC(AtomicOp::Add, inst);
    case Opcode::IMAGE_ATOMIC_SMIN:
        return IMAGE_ATOMIC(AtomicOp::Smin, inst);
    case Opcode::IMAGE_ATOMIC_UMIN:
        return IMAGE_ATOMIC(AtomicOp::Umin, inst);
    case Opcode::IMAGE_ATOMIC_SMAX:
        return IMAGE_ATOMIC(AtomicOp::Smax, inst);
    case Opcode::IMAGE_ATOMIC_UMAX:
        return IMAGE_ATOMIC(AtomicOp::Umax, inst);
    case Opcode::IMAGE_ATOMIC_AND:
        return IMAGE_ATOMIC(AtomicOp::And, inst);
    case Opcode::IMAGE_ATOMIC_OR:
        return IMAGE_ATOMIC(AtomicOp::Or, inst);
    case Opcode::IMAGE_ATOMIC_XOR:
        return IMAGE_ATOMIC(AtomicOp::Xor, inst);
    case Opcode::IMAGE_ATOMIC_INC:
        return IMAGE_ATOMIC(AtomicOp::Inc, inst);
    case Opcode::IMAGE_ATOMIC_DEC:
        return IMAGE_ATOMIC(AtomicOp::Dec, inst);
    case Opcode::IMAGE_ATOMIC_FMIN:
        return IMAGE_ATOMIC(AtomicOp::Fmin, inst);
    case Opcode::IMAGE_ATOMIC_FMAX:
        return IMAGE_ATOMIC(AtomicOp::Fmax, inst);

    // Sampling and gathering.
    case Opcode::IMAGE_SAMPLE:
    // The variants differ in their modifiers, which EmitImageSample takes from the control bits,
    // so the opcode itself needs no further decoding and one handler serves them all.
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_D_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_CD:
        return IMAGE_SAMPLE(inst);
    case Opcode::IMAGE_GATHER4:
    // The gathers share a handler in the same way, but not with the samples, because they give
    // dmask a different meaning.
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        return IMAGE_GATHER(inst);
    default:
        LogMissingOpcode(inst);
    }
}

// ---------------------------------------------------------------------------
// Buffers

// The byte address stays in parts: later passes combine them with the
// descriptor's stride and base once they know which buffer is meant.
IR::Value Translator::BufferAddress(const GcnInst& inst) {
    const auto& mubuf = inst.control.mubuf;
    const IR::VectorReg vaddr = VectorRegOf(inst.sources[0]);
    // A part the instruction does not use becomes an immediate 0, so the address has three parts
    // in every case.
    const IR::U32 index = mubuf.idxen ? ir->GetVectorReg(vaddr) : ir->Imm32(0u);
    IR::U32 vector_offset = ir->Imm32(0u);
    if (mubuf.offen) {
        // With both flags set, the index is in the first address register and the offset in the
        // next. With offen alone the offset moves down into the first.
        vector_offset = ir->GetVectorReg(mubuf.idxen ? vaddr + 1 : vaddr);
    }
    const IR::U32 scalar_offset = GetSrc(inst.sources[3]);
    // The order of the parts is relied on: BUFFER_LOAD takes the scalar offset back out as
    // argument 2. The instruction's constant offset is not among them; it travels in the `offset`
    // field of the flags.
    return ir->CompositeConstruct(index, vector_offset, scalar_offset);
}

// A buffer descriptor is 128 bits long, so one group of four scalar registers is all of it.
IR::Value Translator::BufferHandle(const GcnInst& inst) {
    return ScalarQuad(*ir, ResourceReg(inst.sources[2]));
}

// Chooses between four ways to load: straight from a 64-bit address, through a format, as whole
// dwords, or as one narrow value widened to 32 bits. The typed test comes before the width switch,
// so the width has no influence on a format load.
void Translator::BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                             const GcnInst& inst, u32 scalar_width, bool is_signed) {
    const IR::Value address = BufferAddress(inst);
    const IR::BufferInstInfo info = TypedBufferFlags(inst, is_inst_typed, is_buffer_typed);
    const IR::VectorReg vdata = VectorRegOf(inst.sources[1]);
    if (inst.control.mubuf.addr64 && scalar_width == 32 && !info.typed) {
        // BufferAddress has just built this composite, so its third argument is the scalar offset,
        // already read from the operand.
        const IR::U32 scalar_offset{address.Inst()->Arg(2)};
        return LoadAbsolute(*ir, inst, scalar_offset, num_dwords);
    }

    const IR::Value handle = BufferHandle(inst);
    if (info.typed) {
        // A format load produces a whole texel of floats, from which the first num_dwords
        // components are kept. An XY load leaves the registers after the second untouched.
        const IR::Value value = ir->LoadBufferFormat(handle, address, info);
        for (u32 i = 0; i < num_dwords; ++i) {
            ir->SetVectorReg(vdata + static_cast<int>(i), IR::F32{ir->CompositeExtract(value, i)});
        }
        return;
    }
    switch (scalar_width) {
    case 32: {
        const IR::Value value =
            ir->LoadBufferU32(static_cast<int>(num_dwords), handle, address, info);
        // A load of one dword yields a plain U32 instead of a composite, so there is nothing to
        // extract from.
        if (num_dwords == 1) {
            ir->SetVectorReg(vdata, IR::U32{value});
            return;
        }
        for (u32 i = 0; i < num_dwords; ++i) {
            ir->SetVectorReg(vdata + static_cast<int>(i), IR::U32{ir->CompositeExtract(value, i)});
        }
        return;
    }
    case 16:
    case 8: {
        const IR::U8U16U32U64 narrow =
            scalar_width == 16 ? IR::U8U16U32U64{ir->LoadBufferU16(handle, address, info)}
                               : IR::U8U16U32U64{ir->LoadBufferU8(handle, address, info)};
        // The full register is overwritten: the byte 0x80 becomes 0xFFFFFF80 when signed and
        // 0x00000080 when not.
        const IR::U8U16U32U64 wide =
            is_signed ? ir->SConvert(32, narrow) : ir->UConvert(32, narrow);
        ir->SetVectorReg(vdata, IR::U32{wide});
        return;
    }
    default:
        UNREACHABLE();
    }
}

// Works in the opposite direction to BUFFER_LOAD: the data registers are first gathered into one
// value, which then goes out in a single store operation.
void Translator::BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                              const GcnInst& inst, u32 scalar_width) {
    const IR::Value address = BufferAddress(inst);
    const IR::BufferInstInfo info = TypedBufferFlags(inst, is_inst_typed, is_buffer_typed);
    const IR::Value handle = BufferHandle(inst);
    const IR::VectorReg vdata = VectorRegOf(inst.sources[1]);

    if (info.typed) {
        // The format store takes four components, so those beyond num_dwords are filled with 0.0;
        // an XY store passes (x, y, 0, 0).
        std::array<IR::Value, 4> texel;
        for (u32 i = 0; i < texel.size(); ++i) {
            texel[i] = i < num_dwords
                           ? IR::Value{ir->GetVectorReg<IR::F32>(vdata + static_cast<int>(i))}
                           : IR::Value{ir->Imm32(0.0f)};
        }
        ir->StoreBufferFormat(handle, address, ir->CompositeConstruct(texel), info);
        return;
    }
    boost::container::static_vector<IR::Value, 4> dwords;
    for (u32 i = 0; i < num_dwords; ++i) {
        dwords.push_back(ir->GetVectorReg(vdata + static_cast<int>(i)));
    }
    // One dword is passed as it is and several as a composite, matching what the 32-bit loads
    // return. The byte and short forms come with num_dwords 1, so the value is the plain U32 their
    // conversions need.
    const IR::Value value =
        num_dwords == 1
            ? dwords[0]
            : ir->CompositeConstruct(std::span<const IR::Value>{dwords.data(), dwords.size()});
    switch (scalar_width) {
    case 32:
        return ir->StoreBufferU32(static_cast<int>(num_dwords), handle, address, value, info);
    case 16:
        // Narrowing keeps the low bits: from 0x12345678 a short store writes 0x5678 and a byte
        // store 0x78.
        return ir->StoreBufferU16(handle, address, IR::U16{ir->UConvert(16, IR::U32{value})}, info);
    case 8:
        return ir->StoreBufferU8(handle, address, IR::U8{ir->UConvert(8, IR::U32{value})}, info);
    default:
        UNREACHABLE();
    }
}

// T is the type of the data operand and of the returned value. The switch on `op` runs at
// translation time, so every case has to compile for all three types, even though the dispatcher
// pairs each operation with the types meant for it.
template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const IR::Value address = BufferAddress(inst);
    const IR::BufferInstInfo info = BufferFlags(inst);
    const IR::VectorReg vdata = VectorRegOf(inst.sources[1]);
    const T value = [&]() -> T {
        // A 64-bit operand occupies two registers, low dword first.
        if constexpr (std::is_same_v<T, IR::U64>) {
            return ir->PackUint2x32(
                ir->CompositeConstruct(ir->GetVectorReg(vdata), ir->GetVectorReg(vdata + 1)));
        } else {
            return ir->GetVectorReg<T>(vdata);
        }
    }();
    const IR::Value handle = BufferHandle(inst);

    const auto emit_atomic = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Swap:
            return ir->BufferAtomicSwap(handle, address, value, info);
        // The register at vdata holds the new value and the one after it the value to compare
        // memory with.
        case AtomicOp::CmpSwap:
            return ir->BufferAtomicCmpSwap(handle, address, value, ir->GetVectorReg(vdata + 1),
                                           info);
        case AtomicOp::Add:
            return ir->BufferAtomicIAdd(handle, address, value, info);
        case AtomicOp::Smin:
        case AtomicOp::Umin:
            // Both signs share one IR operation, and the comparison with Smin supplies its
            // signedness flag.
            return ir->BufferAtomicIMin(handle, address, value, op == AtomicOp::Smin, info);
        case AtomicOp::Smax:
        case AtomicOp::Umax:
            return ir->BufferAtomicIMax(handle, address, value, op == AtomicOp::Smax, info);
        case AtomicOp::And:
            return ir->BufferAtomicAnd(handle, address, value, info);
        case AtomicOp::Or:
            return ir->BufferAtomicOr(handle, address, value, info);
        case AtomicOp::Xor:
            return ir->BufferAtomicXor(handle, address, value, info);
        case AtomicOp::Inc:
            return ir->BufferAtomicInc(handle, address, IR::U32{value}, info);
        case AtomicOp::Dec:
            return ir->BufferAtomicDec(handle, address, IR::U32{value}, info);
        case AtomicOp::FCmpSwap:
            // Compared by bit pattern, like the data value, so both are F32.
            return ir->BufferAtomicFCmpSwap(handle, address, value,
                                            ir->GetVectorReg<IR::F32>(vdata + 1), info);
        case AtomicOp::Fmin:
            return ir->BufferAtomicFMin(handle, address, value, info);
        case AtomicOp::Fmax:
            return ir->BufferAtomicFMax(handle, address, value, info);
        default:
            UNREACHABLE();
        }
    };
    // The operation is emitted whether or not its result is wanted, since the change to memory is
    // the point. With glc set, the value memory held before replaces the operand in vdata.
    const IR::Value original = emit_atomic();
    if (!inst.control.mubuf.glc) {
        return;
    }
    if constexpr (std::is_same_v<T, IR::U64>) {
        UNREACHABLE();
    } else {
        ir->SetVectorReg(vdata, T{original});
    }
}

// The template's body is in this source file, so these instantiations supply the code for callers
// that see only the declaration.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOp, const GcnInst&);

// ---------------------------------------------------------------------------
// Images

void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    const ImageSharp sharp = ImageDescriptor(*ir, inst);
    const IR::Value address = VectorQuad<IR::U32>(*ir, VectorRegOf(inst.sources[0]));
    const IR::Value handle = ImageHandle(*ir, sharp);
    // The two U32 arguments stay empty. A mip level is not handed over separately: the lod flag
    // set from has_mip is what tells that the address registers include one.
    const IR::Value texel =
        ir->ImageRead(handle, address, IR::U32{}, IR::U32{}, ImageAccessFlags(inst, has_mip));
    WriteMaskedComponents<IR::F32>(*ir, inst, texel);
}

// Undoes the packing that WriteMaskedComponents does: a channel's register depends on how many
// lower dmask bits are set. With dmask 0b0101, channel 0 comes from the first register, channel 2
// from the second, and channels 1 and 3 are written as 0.0.
void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    const ImageSharp sharp = ImageDescriptor(*ir, inst);
    const IR::Value address = VectorQuad<IR::U32>(*ir, VectorRegOf(inst.sources[0]));
    const IR::Value handle = ImageHandle(*ir, sharp);
    IR::VectorReg src = VectorRegOf(inst.dests[0]);
    const u32 dmask = inst.control.mimg.dmask;
    std::array<IR::Value, 4> texel;
    for (u32 k = 0; k < texel.size(); ++k) {
        if (VmemHasBit(dmask, k)) {
            texel[k] = ir->GetVectorReg<IR::F32>(src);
            src = src + 1;
        } else {
            texel[k] = ir->Imm32(0.0f);
        }
    }
    ir->ImageWrite(handle, address, IR::U32{}, IR::U32{}, ir->CompositeConstruct(texel),
                   ImageAccessFlags(inst, has_mip));
}

// The first address register holds the mip level whose size is asked for. The answers are integers
// and are stored as U32, not as floats like texels.
void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const IR::U32 level = ir->GetVectorReg(VectorRegOf(inst.sources[0]));
    const IR::Value handle = ImageHandle(*ir, ImageDescriptor(*ir, inst));
    // dmask bit 3 asks for the number of levels.
    const IR::U1 has_mips = ir->Imm1(VmemHasBit(inst.control.mimg.dmask, 3));
    const IR::Value size = ir->ImageQueryDimension(handle, level, has_mips, ImageAccessFlags(inst));
    // Component 3 is copied out only if dmask bit 3 is set, the same bit that requested the level
    // count, so the query and the write agree.
    WriteMaskedComponents<IR::U32>(*ir, inst, size);
}

// The address is read as floats because the level of detail follows from sampling coordinates, not
// from the integer texel positions that loads and stores use.
void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const ImageSharp sharp = ImageDescriptor(*ir, inst);
    const IR::Value address = VectorQuad<IR::F32>(*ir, VectorRegOf(inst.sources[0]));
    const IR::Value handle = ImageHandle(*ir, sharp);
    const IR::Value lod = ir->ImageQueryLod(handle, address, ImageAccessFlags(inst));
    // Only the two level-of-detail values exist; dmask bits 2 and 3 select nothing.
    IR::VectorReg dst = VectorRegOf(inst.dests[0]);
    const u32 dmask = inst.control.mimg.dmask;
    for (u32 k = 0; k < 2; ++k) {
        // Packed like the other image results: a dmask of 0b10 puts the second value in the first
        // register.
        if (VmemHasBit(dmask, k)) {
            ir->SetVectorReg(dst, IR::F32{ir->CompositeExtract(lod, k)});
            dst = dst + 1;
        }
    }
}

// Follows the same plan as BUFFER_ATOMIC, but the data type depends on `op` at translation time
// instead of on a template argument, so the operand is held as a U32F32 that can be either.
void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const IR::VectorReg vdata = VectorRegOf(inst.dests[0]);
    // The float forms keep the data and the result as F32, as their IR
    // operations type them; the bits are the register's either way.
    const bool is_float = op == AtomicOp::Fmin || op == AtomicOp::Fmax;
    const IR::U32F32 value = is_float ? IR::U32F32{ir->GetVectorReg<IR::F32>(vdata)}
                                      : IR::U32F32{ir->GetVectorReg(vdata)};
    // The address is read as integers, since an atomic works on one exact texel without filtering.
    const IR::Value handle = ImageHandle(*ir, ImageDescriptor(*ir, inst));
    const IR::Value address = VectorQuad<IR::U32>(*ir, VectorRegOf(inst.sources[0]));
    const IR::TextureInstInfo info = ImageAccessFlags(inst);

    const auto emit_atomic = [&]() -> IR::Value {
        switch (op) {
        case AtomicOp::Swap:
            return ir->ImageAtomicExchange(handle, address, value, info);
        case AtomicOp::CmpSwap:
            // As with buffers, the compare value sits in the register after the new value.
            return ir->ImageAtomicCmpSwap(handle, address, value, ir->GetVectorReg(vdata + 1),
                                          info);
        case AtomicOp::Add:
            return ir->ImageAtomicIAdd(handle, address, value, info);
        case AtomicOp::Smin:
            // The image operations split by sign: IMin and IMax get an explicit true for signed,
            // while the unsigned forms have operations of their own.
            return ir->ImageAtomicIMin(handle, address, value, true, info);
        case AtomicOp::Umin:
            return ir->ImageAtomicUMin(handle, address, value, info);
        case AtomicOp::Smax:
            return ir->ImageAtomicIMax(handle, address, value, true, info);
        case AtomicOp::Umax:
            return ir->ImageAtomicUMax(handle, address, value, info);
        case AtomicOp::And:
            return ir->ImageAtomicAnd(handle, address, value, info);
        case AtomicOp::Or:
            return ir->ImageAtomicOr(handle, address, value, info);
        case AtomicOp::Xor:
            return ir->ImageAtomicXor(handle, address, value, info);
        case AtomicOp::Inc:
            return ir->ImageAtomicInc(handle, address, value, info);
        case AtomicOp::Dec:
            return ir->ImageAtomicDec(handle, address, value, info);
        case AtomicOp::Fmin:
            return ir->ImageAtomicFMin(handle, address, value, info);
        case AtomicOp::Fmax:
            return ir->ImageAtomicFMax(handle, address, value, info);
        default:
            UNREACHABLE();
        }
    };
    const IR::Value original = emit_atomic();
    // Without glc the data register keeps the operand; with it, the texel's earlier value takes
    // its place.
    if (inst.control.mimg.glc) {
        ir->SetVectorReg(vdata, IR::U32F32{original});
    }
}

// Common part of sampling and gathering. The descriptor and sampler registers are parameters, so a
// caller may name others than those the instruction encodes. The result is a composite of four,
// except for a comparing sample, which returns a single F32.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp,
                          IR::ScalarReg ssharp, IR::VectorReg vaddr, bool is_gather, u32 pc) {
    const auto& mimg = inst.control.mimg;
    const u32 modifier = static_cast<u32>(mimg.mod);
    const auto has = [&](MimgModifier bit) { return (modifier & bit) != 0; };

    IR::TextureInstInfo info{};
    info.compare = has(MimgCompare);
    info.bias = has(MimgBias);
    info.lod_clamp = has(MimgLodClamp);
    info.level_zero = has(MimgLevelZero);
    info.lod = has(MimgLod);
    info.texel_offset = has(MimgOffset);
    info.array = mimg.da;
    info.unnormalized = mimg.unrm;
    info.r128 = mimg.r128;
    info.pc = pc & 0xFFFF;
    if (is_gather) {
        const u32 dmask = static_cast<u32>(mimg.dmask);
        // For a gather, dmask names the channel to fetch, and its highest set bit gives the
        // number: 0b0100 has 29 leading zeros, and 31 - 29 = 2.
        info.gather_comp = dmask == 0 ? 3 : 31 - std::countl_zero(dmask);
        info.gather = 1;
    } else {
        // Derivatives are set for samples alone, so a gather does not count the six gradient
        // registers below.
        info.derivatives = has(MimgDerivative);
    }

    const IR::Value handle = ImageHandle(ir, ImageDescriptor(ir, inst, tsharp));
    const IR::Value sampler = ScalarQuad(ir, ssharp);

    // Four registers are counted in every case; offset, compare and bias add one each and the
    // derivatives six. All of them together make 13, exactly the room in body0 to body3. A compare
    // with an offset makes 6, so slots 4 and 5 are read and slots 6 to 12 become 0.0.
    const u32 num_addresses = 4 + (info.texel_offset ? 1 : 0) + (info.compare ? 1 : 0) +
                              (info.bias ? 1 : 0) + (info.derivatives ? 6 : 0);
    // Slots past the count get a constant instead of a register, so neighbouring registers that
    // have nothing to do with the instruction do not become inputs of the sample.
    const auto address = [&](u32 i) -> IR::F32 {
        return i < num_addresses ? ir.GetVectorReg<IR::F32>(vaddr + static_cast<int>(i))
                                 : ir.Imm32(0.0f);
    };
    // The registers are passed in the guest's order. Nothing here sorts out which slot is an
    // offset, a reference value or a coordinate; the flags in `info` go along to tell them apart.
    const IR::Value body0 = VectorQuad<IR::F32>(ir, vaddr);
    const IR::Value body1 = ir.CompositeConstruct(address(4), address(5), address(6), address(7));
    const IR::Value body2 = ir.CompositeConstruct(address(8), address(9), address(10), address(11));
    const IR::F32 body3 = address(12);
    const IR::Value result = ir.ImageSampleRaw(handle, sampler, body0, body1, body2, body3, info);
    // A comparing sample has one value worth keeping, and IMAGE_SAMPLE expects it as a scalar. A
    // comparing gather keeps its four results, one for each texel.
    if (!is_gather && info.compare) {
        return ir.CompositeExtract(result, 0);
    }
    return result;
}

void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const IR::Value result =
        EmitImageSample(*ir, inst, ResourceReg(inst.sources[2]), ResourceReg(inst.sources[3]),
                        VectorRegOf(inst.sources[0]), false, current_pc);
    // Must match the compare test in EmitImageSample, because it decides below whether the result
    // is treated as a scalar or as a composite.
    const bool is_compare = (inst.control.mimg.mod & MimgCompare) != 0;
    IR::VectorReg dst = VectorRegOf(inst.dests[0]);
    const u32 dmask = inst.control.mimg.dmask;
    // Registers are packed as in a load. For a comparing sample with dmask 0b1001, the first
    // register gets the comparison result and the second 1.0.
    for (u32 k = 0; k < 4; ++k) {
        if (!VmemHasBit(dmask, k)) {
            continue;
        }
        IR::F32 component;
        if (!is_compare) {
            component = IR::F32{ir->CompositeExtract(result, k)};
        } else {
            // A comparison yields one value; the fourth channel reads as one.
            component = k == 3 ? ir->Imm32(1.0f) : IR::F32{result};
        }
        ir->SetVectorReg(dst, component);
        dst = dst + 1;
    }
}

// Here dmask selects the source channel and not the outputs. That is why exactly one bit must be
// set and why four consecutive registers are written whatever its value.
void Translator::IMAGE_GATHER(const GcnInst& inst) {
    const u32 dmask = inst.control.mimg.dmask;
    ASSERT_MSG(std::popcount(dmask) == 1, "Unexpected bits in gather dmask");
    if ((inst.control.mimg.mod & MimgCompare) != 0) {
        // A depth comparison works on the first channel, so no other can be asked for.
        ASSERT(dmask == 1);
    }
    const IR::Value result =
        EmitImageSample(*ir, inst, ResourceReg(inst.sources[2]), ResourceReg(inst.sources[3]),
                        VectorRegOf(inst.sources[0]), true, current_pc);
    const IR::VectorReg dst = VectorRegOf(inst.dests[0]);
    // One register for each of the four texels, all from the same channel, in the order the sample
    // operation returns them.
    for (u32 k = 0; k < 4; ++k) {
        ir->SetVectorReg(dst + static_cast<int>(k), IR::F32{ir->CompositeExtract(result, k)});
    }
}

} // namespace Shader::Gcn
