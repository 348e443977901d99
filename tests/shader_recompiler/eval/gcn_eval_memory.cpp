/*
 * Simulates buffer and image accesses against a sparse, process-wide memory model, and also
 * handles a few composite and narrow conversion opcodes. Each handler claims its opcodes by
 * returning true, and `MemoryOperations` tries them in order. Buffer accesses first resolve a byte
 * address per lane, from either a binding number or descriptor words, and then read or write
 * little-endian words. Results of several words are kept in `wave.vectors` under their
 * instruction, with the first word or packed pair in `out`. Stores and atomics act only for active
 * lanes, and atomics run in lane order. The model keeps its contents between runs until it is
 * cleared.
 */
#include "shader_recompiler/eval/gcn_eval_memory.h"

#include <cmath>
#include <unordered_map>

#include "shader_recompiler/ir/inst_info.h"

namespace GcnTestEval {

using Shader::IR::Inst;
using Shader::IR::Opcode;
using Shader::IR::Value;

// Works at any alignment, since the word is put together from single bytes. Bytes that were never
// written count as 0, and the lookup does not create them.
u32 MemoryModel::Read32(u64 address) const {
    u32 value = 0;
    for (u32 i = 0; i < 4; ++i) {
        const auto it = bytes.find(address + i);
        value |= u32{it == bytes.end() ? u8{0} : it->second} << (8 * i);
    }
    return value;
}

void MemoryModel::Write32(u64 address, u32 value) {
    for (u32 i = 0; i < 4; ++i) {
        bytes[address + i] = static_cast<u8>(value >> (8 * i));
    }
}

// The low word lies at the lower address, matching `Write64`.
u64 MemoryModel::Read64(u64 address) const {
    return Read32(address) | (u64{Read32(address + 4)} << 32);
}

void MemoryModel::Write64(u64 address, u64 value) {
    Write32(address, static_cast<u32>(value));
    Write32(address + 4, static_cast<u32>(value >> 32));
}

// Assigning a fresh model resets everything together: bytes, binding bases, texels and image size.
void MemoryModel::Clear() {
    *this = MemoryModel{};
}

// A local static is built on first use, so it does not depend on the initialization order of other
// globals. All callers share this one object, so state carries over until `Clear`.
MemoryModel& Memory() {
    static MemoryModel memory;
    return memory;
}

// Packs the descriptor that `BufferAddresses` takes apart: base bits 0 to 31 in word 0, bits 32 to
// 47 in the low half of word 1, and the stride above them. Base 0x123456789A with stride 16 gives
// 0x3456789A and 0x00100012. The stride must be below 0x4000, as only 14 bits are read back.
std::array<u32, 4> BufferSharp(u64 base, u32 stride) {
    return {static_cast<u32>(base), static_cast<u32>((base >> 32) & 0xFFFF) | (stride << 16), 0, 0};
}

namespace {

using Vector = Wave::Vector;

f32 AsFloat(u64 v) {
    return std::bit_cast<f32>(Lo(v));
}

u64 FloatBits(f32 v) {
    return std::bit_cast<u32>(v);
}

// Declared ahead because `PatchedElementBytes` needs it before its definition.
bool Is64BitBufferAtomic(Opcode op);

// Bytes of one element of a patched buffer access's address.
u64 PatchedElementBytes(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
    case Opcode::ReadConstBuffer:
        // For these opcodes the address operand already counts bytes.
        return 1;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 2;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
        return 8;
    default:
        // Multi-word accesses fall here as well, so their address operand counts single 32-bit
        // words, not whole vectors.
        return Is64BitBufferAtomic(op) ? 8 : 4;
    }
}

// Per lane: the byte address a buffer instruction reaches.
Lanes BufferAddresses(const Wave& wave, const Inst& inst) {
    const Value handle = inst.Arg(0);
    // An immediate handle marks a patched access: it is a binding number, and argument 1 is an
    // element index instead of an address composite. With a binding base of 0x1000, a 16-bit load
    // of element 3 reaches 0x1000 + 3 * 2 = 0x1006.
    if (handle.IsImmediate()) {
        const auto base = Memory().binding_bases.find(handle.U32());
        // An unregistered binding throws, so a wrong binding number does not quietly read zeros.
        // The base has to be registered in the model before evaluation.
        if (base == Memory().binding_bases.end()) {
            throw std::runtime_error("patched buffer access to an unknown binding");
        }
        const Lanes element = wave.ValueOf(inst.Arg(1));
        const u64 bytes = PatchedElementBytes(inst.GetOpcode());
        Lanes out{};
        for (int l = 0; l < kLanes; ++l) {
            // The element index is taken as 32 bits, but the product is formed in 64 bits and does
            // not wrap at 4 GiB.
            out[l] = base->second + Lo(element[l]) * bytes;
        }
        return out;
    }
    const Value address = inst.Arg(1);
    // The descriptor words are read per lane, so lanes may address different buffers. The address
    // composite holds the index, the vector offset and the scalar offset, in that order.
    const Lanes w0 = wave.ElementOf(handle, 0);
    const Lanes w1 = wave.ElementOf(handle, 1);
    const Lanes index = wave.ElementOf(address, 0);
    const Lanes vector_offset = wave.ElementOf(address, 1);
    const Lanes scalar_offset = wave.ElementOf(address, 2);
    Shader::IR::BufferInstInfo info;
    info.raw = inst.Flags<u32>();
    Lanes out{};
    for (int l = 0; l < kLanes; ++l) {
        // Only the low 16 bits of word 1 belong to the base; the stride shares that word and would
        // corrupt the address if it were left in.
        const u64 base = Lo(w0[l]) | (u64{Lo(w1[l]) & 0xFFFF} << 32);
        const u64 stride = (Lo(w1[l]) >> 16) & 0x3FFF;
        // With base 0x1000, scalar offset 0x10, instruction offset 4, vector offset 8, index 2 and
        // stride 16, the sum is 0x1000 + 0x10 + 4 + 8 + 32 = 0x103C.
        out[l] = base + Lo(scalar_offset[l]) + info.offset + Lo(vector_offset[l]) +
                 Lo(index[l]) * stride;
    }
    return out;
}

// Hardware semantics of the read-modify-write operations on 32 bits.
u32 Atomic32(Opcode op, u32 old, u32 data, u32 compare) {
    switch (op) {
    case Opcode::BufferAtomicIAdd32:
    case Opcode::ImageAtomicIAdd32:
        return old + data;
    case Opcode::BufferAtomicISub32:
        return old - data;
    case Opcode::BufferAtomicSMin32:
    case Opcode::ImageAtomicSMin32:
        // The casts to s32 make the ordering signed: 0xFFFFFFFF counts as -1 and wins the minimum
        // against 0.
        return static_cast<u32>(std::min(static_cast<s32>(old), static_cast<s32>(data)));
    case Opcode::BufferAtomicUMin32:
    case Opcode::ImageAtomicUMin32:
        return std::min(old, data);
    case Opcode::BufferAtomicSMax32:
    case Opcode::ImageAtomicSMax32:
        return static_cast<u32>(std::max(static_cast<s32>(old), static_cast<s32>(data)));
    case Opcode::BufferAtomicUMax32:
    case Opcode::ImageAtomicUMax32:
        return std::max(old, data);
    case Opcode::BufferAtomicAnd32:
    case Opcode::ImageAtomicAnd32:
        return old & data;
    case Opcode::BufferAtomicOr32:
    case Opcode::ImageAtomicOr32:
        return old | data;
    case Opcode::BufferAtomicXor32:
    case Opcode::ImageAtomicXor32:
        return old ^ data;
    case Opcode::BufferAtomicSwap32:
    case Opcode::ImageAtomicExchange32:
        return data;
    case Opcode::BufferAtomicCmpSwap32:
    case Opcode::BufferAtomicFCmpSwap32:
    case Opcode::ImageAtomicCmpSwap32:
        return old == compare ? data : old;
    case Opcode::BufferAtomicInc32:
    case Opcode::ImageAtomicInc32:
        // With data 3, repeated increments run 0, 1, 2, 3 and back to 0.
        return old >= data ? 0 : old + 1;
    case Opcode::BufferAtomicDec32:
    case Opcode::ImageAtomicDec32:
        // With data 3, an old value of 3 gives 2, while 0 and 7 both give 3.
        return old == 0 || old > data ? data : old - 1;
    case Opcode::BufferAtomicFMin32:
    case Opcode::ImageAtomicFMin32:
        // `std::fmin` and `std::fmax` return the other operand when just one is NaN, so a NaN in
        // memory is replaced by a numeric operand.
        return Lo(FloatBits(std::fmin(AsFloat(old), AsFloat(data))));
    case Opcode::BufferAtomicFMax32:
    case Opcode::ImageAtomicFMax32:
        return Lo(FloatBits(std::fmax(AsFloat(old), AsFloat(data))));
    default:
        // The callers recognise atomics by opcode range, so an opcode inside a range without a
        // case here ends up in this throw.
        throw std::runtime_error("not a 32-bit atomic");
    }
}

// Must list the same opcodes as `Is64BitBufferAtomic`. One added only there throws here, and one
// added only here is sent to `Atomic32`, which throws.
u64 Atomic64(Opcode op, u64 old, u64 data) {
    switch (op) {
    case Opcode::BufferAtomicIAdd64:
        return old + data;
    case Opcode::BufferAtomicSMin64:
        return static_cast<u64>(std::min(static_cast<s64>(old), static_cast<s64>(data)));
    case Opcode::BufferAtomicUMin64:
        return std::min(old, data);
    case Opcode::BufferAtomicSMax64:
        return static_cast<u64>(std::max(static_cast<s64>(old), static_cast<s64>(data)));
    case Opcode::BufferAtomicUMax64:
        return std::max(old, data);
    default:
        throw std::runtime_error("not a 64-bit atomic");
    }
}

// Format accesses count as four words; the default of 1 covers the plain 32-bit loads and stores.
u32 DwordsOf(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU32x2:
    case Opcode::StoreBufferU32x2:
    case Opcode::LoadBufferF32x2:
    case Opcode::StoreBufferF32x2:
        return 2;
    case Opcode::LoadBufferU32x3:
    case Opcode::StoreBufferU32x3:
    case Opcode::LoadBufferF32x3:
    case Opcode::StoreBufferF32x3:
        return 3;
    case Opcode::LoadBufferU32x4:
    case Opcode::StoreBufferU32x4:
    case Opcode::LoadBufferF32x4:
    case Opcode::StoreBufferF32x4:
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        return 4;
    default:
        return 1;
    }
}

// Format accesses see the buffer as four 32-bit floats per element: the
// number conversion belongs to a later pass.
bool BufferLoadStore(Wave& wave, const Inst& inst, Lanes& out) {
    const Opcode op = inst.GetOpcode();
    MemoryModel& memory = Memory();
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::LoadBufferU16: {
        const Lanes address = BufferAddresses(wave, inst);
        const u32 mask = op == Opcode::LoadBufferU8 ? 0xFFu : 0xFFFFu;
        for (int l = 0; l < kLanes; ++l) {
            // The addressed byte is the lowest one of the word, so masking keeps exactly the
            // narrow element. The extra neighbouring bytes that are read have no effect. Loads run
            // for inactive lanes too, as reading bytes changes nothing in the model.
            out[l] = memory.Read32(address[l]) & mask;
        }
        return true;
    }
    case Opcode::LoadBufferU32:
    case Opcode::LoadBufferU32x2:
    case Opcode::LoadBufferU32x3:
    case Opcode::LoadBufferU32x4:
    case Opcode::LoadBufferF32:
    case Opcode::LoadBufferF32x2:
    case Opcode::LoadBufferF32x3:
    case Opcode::LoadBufferF32x4:
    case Opcode::LoadBufferFormatF32: {
        const Lanes address = BufferAddresses(wave, inst);
        // Zero-filled, so components beyond the loaded words read as 0.
        Vector vector{};
        for (u32 k = 0; k < DwordsOf(op); ++k) {
            for (int l = 0; l < kLanes; ++l) {
                vector[k][l] = memory.Read32(address[l] + 4 * k);
            }
        }
        out = vector[0];
        // `CompositeExtractF32x2` splits a packed lane value into its low and high words, so a
        // two-word load has to supply that form besides the vector.
        if (DwordsOf(op) == 2) {
            // Two words also travel as one lane value, low word first.
            for (int l = 0; l < kLanes; ++l) {
                out[l] = Lo(vector[0][l]) | (vector[1][l] << 32);
            }
        }
        // Keyed by the instruction's address: running the same instruction again, as in a loop,
        // replaces the earlier result.
        wave.vectors[&inst] = vector;
        return true;
    }
    case Opcode::LoadBufferU64: {
        const Lanes address = BufferAddresses(wave, inst);
        for (int l = 0; l < kLanes; ++l) {
            out[l] = memory.Read64(address[l]);
        }
        return true;
    }
    case Opcode::StoreBufferU64: {
        const Lanes address = BufferAddresses(wave, inst);
        // Buffer stores and atomics share one operand order: handle, address, then data.
        const Lanes data = wave.ValueOf(inst.Arg(2));
        for (int l = 0; l < kLanes; ++l) {
            // Addresses are computed for all lanes, but an inactive lane must leave memory alone.
            // When active lanes overlap, the later lane's bytes remain.
            if (ActiveLane(wave, l)) {
                memory.Write64(address[l], data[l]);
            }
        }
        return true;
    }
    case Opcode::StoreBufferU8:
    case Opcode::StoreBufferU16: {
        const Lanes address = BufferAddresses(wave, inst);
        const Lanes data = wave.ValueOf(inst.Arg(2));
        const u32 size = op == Opcode::StoreBufferU8 ? 1 : 2;
        for (int l = 0; l < kLanes; ++l) {
            for (u32 i = 0; ActiveLane(wave, l) && i < size; ++i) {
                // Written byte by byte so that the neighbouring bytes survive; a `Write32` would
                // overwrite up to three of them.
                memory.bytes[address[l] + i] = static_cast<u8>(data[l] >> (8 * i));
            }
        }
        return true;
    }
    case Opcode::StoreBufferU32:
    case Opcode::StoreBufferU32x2:
    case Opcode::StoreBufferU32x3:
    case Opcode::StoreBufferU32x4:
    case Opcode::StoreBufferF32:
    case Opcode::StoreBufferF32x2:
    case Opcode::StoreBufferF32x3:
    case Opcode::StoreBufferF32x4:
    case Opcode::StoreBufferFormatF32: {
        const Lanes address = BufferAddresses(wave, inst);
        const u32 dwords = DwordsOf(op);
        for (u32 k = 0; k < dwords; ++k) {
            // A single word arrives as a plain lane value, while wider data is a composite whose
            // components have to be fetched one at a time.
            const Lanes data =
                dwords == 1 ? wave.ValueOf(inst.Arg(2)) : wave.ElementOf(inst.Arg(2), k);
            for (int l = 0; l < kLanes; ++l) {
                if (ActiveLane(wave, l)) {
                    memory.Write32(address[l] + 4 * k, Lo(data[l]));
                }
            }
        }
        return true;
    }
    default:
        return false;
    }
}

bool IsBufferAtomic(Opcode op) {
    // Depends on the enumeration order: the buffer atomics must stay contiguous between these two
    // opcodes.
    return op >= Opcode::BufferAtomicIAdd32 && op <= Opcode::BufferAtomicFCmpSwap32;
}

// Decides both the width of the memory access and the element size that scales a patched address,
// so a missing opcode would change both.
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

// Lanes apply their operations one after another in lane order.
bool BufferAtomic(Wave& wave, const Inst& inst, Lanes& out) {
    const Opcode op = inst.GetOpcode();
    if (!IsBufferAtomic(op)) {
        return false;
    }
    MemoryModel& memory = Memory();
    const Lanes address = BufferAddresses(wave, inst);
    const Lanes data = wave.ValueOf(inst.Arg(2));
    const bool has_compare = inst.NumArgs() > 3;
    // Without a fourth argument the comparator is zero, and only the compare-and-swap cases look
    // at it.
    const Lanes compare = has_compare ? wave.ValueOf(inst.Arg(3)) : Lanes{};
    for (int l = 0; l < kLanes; ++l) {
        if (!ActiveLane(wave, l)) {
            continue;
        }
        if (Is64BitBufferAtomic(op)) {
            // The result is the value before the update. Reading inside the loop is what lets a
            // lane see the writes of the lanes before it, even at the same address.
            out[l] = memory.Read64(address[l]);
            memory.Write64(address[l], Atomic64(op, out[l], data[l]));
        } else {
            out[l] = memory.Read32(address[l]);
            memory.Write32(address[l], Atomic32(op, Lo(out[l]), Lo(data[l]), Lo(compare[l])));
        }
    }
    return true;
}

// Coordinates a patched access built of fewer components read 0 beyond them.
std::array<u32, 3> TexelCoords(const Wave& wave, const Value& coords, int lane) {
    const Inst* const producer = coords.TryInst();
    // A two-component composite has no third element to read, so the third coordinate is fixed at
    // 0. Coordinates (4, 7) and (4, 7, 0) therefore name the same texel. The key holds raw 32-bit
    // words, so float coordinates are matched by their bits.
    const bool pair = producer != nullptr &&
                      (producer->GetOpcode() == Opcode::CompositeConstructU32x2 ||
                       producer->GetOpcode() == Opcode::CompositeConstructF32x2);
    return {Lo(wave.ElementOf(coords, 0)[lane]), Lo(wave.ElementOf(coords, 1)[lane]),
            pair ? 0u : Lo(wave.ElementOf(coords, 2)[lane])};
}

bool IsImageAtomic(Opcode op) {
    // Relies on the image atomics being contiguous in the opcode enumeration, as with the buffer
    // atomics.
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

// The handle operand is not consulted: the model has one set of texels, and every image access
// goes to it.
bool ImageOperation(Wave& wave, const Inst& inst, Lanes& out) {
    const Opcode op = inst.GetOpcode();
    MemoryModel& memory = Memory();
    if (op == Opcode::ImageHandle) {
        // Nothing has to be computed for a handle, but the opcode must still be reported as
        // handled.
        return true;
    }
    if (op == Opcode::ImageRead) {
        Vector vector{};
        for (int l = 0; l < kLanes; ++l) {
            // Copied by value, so the loop below works on a snapshot of the texel.
            const std::array<u32, 4> texel = memory.texels[TexelCoords(wave, inst.Arg(1), l)];
            for (u32 k = 0; k < 4; ++k) {
                vector[k][l] = texel[k];
            }
        }
        out = vector[0];
        wave.vectors[&inst] = vector;
        return true;
    }
    if (op == Opcode::ImageWrite) {
        for (int l = 0; l < kLanes; ++l) {
            if (!ActiveLane(wave, l)) {
                continue;
            }
            // Taken by reference so that the assignments below land in the model.
            std::array<u32, 4>& texel = memory.texels[TexelCoords(wave, inst.Arg(1), l)];
            for (u32 k = 0; k < 4; ++k) {
                // All four components are replaced; the data composite is argument 4.
                texel[k] = Lo(wave.ElementOf(inst.Arg(4), k)[l]);
            }
        }
        return true;
    }
    if (op == Opcode::ImageQueryDimensions) {
        Vector vector{};
        for (u32 k = 0; k < 4; ++k) {
            // The size is a property of the model, so each lane gets the same four numbers.
            vector[k].fill(memory.image_size[k]);
        }
        out = vector[0];
        wave.vectors[&inst] = vector;
        return true;
    }
    if (!IsImageAtomic(op)) {
        return false;
    }
    const Lanes data = wave.ValueOf(inst.Arg(2));
    const bool has_compare = inst.NumArgs() > 3;
    const Lanes compare = has_compare ? wave.ValueOf(inst.Arg(3)) : Lanes{};
    for (int l = 0; l < kLanes; ++l) {
        if (!ActiveLane(wave, l)) {
            continue;
        }
        // Atomics work on the first component only and leave the other three as they are. The
        // reference lets the assignment below update the model directly.
        u32& word = memory.texels[TexelCoords(wave, inst.Arg(1), l)][0];
        // The old word must be saved before it is overwritten, since it is the lane's result.
        out[l] = word;
        word = Atomic32(op, word, Lo(data[l]), Lo(compare[l]));
    }
    return true;
}

bool Conversion(const Inst& inst, const ArgReader& arg, Lanes& out) {
    if (inst.GetOpcode() == Opcode::LaneId) {
        for (int l = 0; l < kLanes; ++l) {
            out[l] = static_cast<u64>(l);
        }
        return true;
    }
    const auto map1 = [&](auto fn) {
        const Lanes a = arg(0);
        for (int l = 0; l < kLanes; ++l) {
            out[l] = fn(a[l]);
        }
    };
    switch (inst.GetOpcode()) {
    case Opcode::ConvertU32U8:
    case Opcode::ConvertU8U32:
        // Lanes carry a u8 zero-extended, so widening and narrowing come down to the same mask.
        map1([](u64 v) -> u64 { return v & 0xFF; });
        return true;
    case Opcode::ConvertS32S8:
        // The inner cast keeps the low byte and the next one extends its sign: 0x80 becomes
        // 0xFFFFFF80. The outer cast to u32 keeps the sign from running into the upper half of the
        // lane.
        map1([](u64 v) -> u64 { return static_cast<u32>(static_cast<s32>(static_cast<s8>(v))); });
        return true;
    case Opcode::ConvertS32S16:
        map1([](u64 v) -> u64 { return static_cast<u32>(static_cast<s32>(static_cast<s16>(v))); });
        return true;
    default:
        return false;
    }
}

bool Composite(const Wave& wave, const Inst& inst, Lanes& out) {
    switch (inst.GetOpcode()) {
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructF32x4:
        // Read element by element through `Element`.
        return true;
    case Opcode::CompositeExtractU32x3:
    case Opcode::CompositeExtractU32x4:
    case Opcode::CompositeExtractF32x4:
        // The component index is read once from the instruction, so it must be an immediate and is
        // the same for all lanes.
        out = wave.ElementOf(inst.Arg(0), inst.Arg(1).U32());
        return true;
    default:
        return false;
    }
}

bool MemoryOperations(Wave& wave, const Inst& inst, const ArgReader& arg, Lanes& out) {
    // Evaluation stops at the first handler that claims the opcode, so none of the later ones can
    // apply a store or an atomic a second time.
    return Composite(wave, inst, out) || Conversion(inst, arg, out) ||
           BufferLoadStore(wave, inst, out) || BufferAtomic(wave, inst, out) ||
           ImageOperation(wave, inst, out);
}

// Registers the handler at static initialization.
const bool memory_operations_added = AddOperations(&MemoryOperations);

} // namespace

} // namespace GcnTestEval
