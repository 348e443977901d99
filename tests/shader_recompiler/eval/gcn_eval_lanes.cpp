/*
 * Evaluates shared memory accesses and cross-lane operations for a whole wave at once. Shared
 * memory is a sparse byte map inside the wave, and active lanes touch it one by one, so a later
 * lane sees what an earlier one wrote. Lane operations fetch whole operands first and then let
 * each lane pick values from its own subgroup. Both handlers return false for foreign opcodes,
 * which lets the combined entry point try them in turn. The lane count must be a multiple of the
 * subgroup size, because the subgroup scans run over full subgroups.
 */
#include <stdexcept>

#include "shader_recompiler/eval/gcn_eval.h"

// Shared memory and the lane operations of a wave split into subgroups of
// `Wave::subgroup_size` lanes.
namespace GcnTestEval {
namespace {

using Shader::IR::Inst;
using Shader::IR::Opcode;

// --- Shared memory, little-endian bytes; accesses are element-aligned.

u64 ReadShared(const Wave& wave, u32 address, u32 bytes) {
    // Rounds down to the element size, which must be a power of two: a 4-byte access at 7 goes to
    // 4.
    address &= ~(bytes - 1);
    u64 value = 0;
    for (u32 i = 0; i < bytes; ++i) {
        // Looked up with `find` so that reading adds no entry; bytes that were never written read
        // as 0.
        const auto it = wave.lds.find(address + i);
        value |= u64{it == wave.lds.end() ? u8{0} : it->second} << (8 * i);
    }
    return value;
}

// Stores only the low `bytes` bytes of the value, so callers may pass a wider lane value. The
// address is aligned exactly as in `ReadShared`, so both reach the same element.
void WriteShared(Wave& wave, u32 address, u32 bytes, u64 value) {
    address &= ~(bytes - 1);
    for (u32 i = 0; i < bytes; ++i) {
        wave.lds[address + i] = static_cast<u8>(value >> (8 * i));
    }
}

// The default covers the 32-bit loads, writes and atomics, but it also answers 4 for unrelated
// opcodes. The caller must therefore filter them first.
u32 SharedBytes(Opcode op) {
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return 2;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        return 8;
    default:
        return 4;
    }
}

// The hardware's read-modify-write of an element of `bytes` bytes.
u64 SharedAtomic(Opcode op, u64 old, u64 data, u64 compare, u32 bytes) {
    const u64 mask = bytes == 8 ? ~u64{0} : 0xFFFFFFFFu;
    const int sign_shift = 64 - 8 * static_cast<int>(bytes);
    // Moves the element's sign bit up to bit 63 and shifts it back arithmetically. For 4 bytes the
    // shift is 32 and 0xFFFFFFFF becomes -1; for 8 bytes the shift is 0. It is used for comparing
    // only, and the raw operand is what gets returned.
    const auto as_signed = [&](u64 v) { return static_cast<s64>(v << sign_shift) >> sign_shift; };
    switch (op) {
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        return (old + data) & mask;
    // The mask drops the borrow from the upper half: 0 - 1 on 32 bits gives 0xFFFFFFFF.
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicISub64:
        return (old - data) & mask;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicSMin64:
        return as_signed(data) < as_signed(old) ? data : old;
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicUMin64:
        return std::min(old, data);
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicSMax64:
        return as_signed(data) > as_signed(old) ? data : old;
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicUMax64:
        return std::max(old, data);
    case Opcode::SharedAtomicInc32:
    case Opcode::SharedAtomicInc64:
        // Counts up to `data` and then wraps: with data 5, an old value of 4 gives 5, and 5 or
        // more gives 0.
        return old >= data ? 0 : old + 1;
    case Opcode::SharedAtomicDec32:
    case Opcode::SharedAtomicDec64:
        // Counts down and reloads from `data`: with data 5, an old value of 3 gives 2, while 0 and
        // 9 both give 5.
        return old == 0 || old > data ? data : old - 1;
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicAnd64:
        return old & data;
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicOr64:
        return old | data;
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicXor64:
        return old ^ data;
    case Opcode::SharedAtomicCmpSwap32:
    case Opcode::SharedAtomicCmpSwap64:
        return old == compare ? data : old;
    default:
        throw std::runtime_error("not a shared atomic");
    }
}

bool SharedOperation(Wave& wave, const Inst& inst, const ArgReader& arg, Lanes& out) {
    const Opcode op = inst.GetOpcode();
    // A range test that relies on the order of the opcode enumeration: the shared atomics must
    // stay contiguous between these two. An opcode that lands in the range without a case in
    // `SharedAtomic` makes it throw.
    const bool is_atomic = op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64;
    const bool is_load = op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 ||
                         op == Opcode::LoadSharedU64;
    const bool is_write = op == Opcode::WriteSharedU16 || op == Opcode::WriteSharedU32 ||
                          op == Opcode::WriteSharedU64;
    if (!is_atomic && !is_load && !is_write) {
        return false;
    }
    const u32 bytes = SharedBytes(op);
    const Lanes address = arg(0);
    // A load has no data operand, so argument 1 must not be fetched for it.
    const Lanes data = is_load ? Lanes{} : arg(1);
    const Lanes compare = inst.NumArgs() > 2 ? arg(2) : Lanes{};
    // Lanes act one after another, in lane order.
    for (int l = 0; l < kLanes; ++l) {
        // An inactive lane neither touches memory nor changes its slot in `out`.
        if (!ActiveLane(wave, l)) {
            continue;
        }
        const u32 at = static_cast<u32>(address[l]);
        if (is_load) {
            out[l] = ReadShared(wave, at, bytes);
        } else if (is_write) {
            WriteShared(wave, at, bytes, data[l]);
        } else {
            // The lane receives the value from before its own update. If three active lanes each
            // add 1 to an element holding 10, they get 10, 11 and 12, and memory ends at 13.
            out[l] = ReadShared(wave, at, bytes);
            // CmpSwap carries the value first and the comparator second.
            WriteShared(wave, at, bytes, SharedAtomic(op, out[l], data[l], compare[l], bytes));
        }
    }
    return true;
}

// --- Lane operations.

bool LaneOperation(Wave& wave, const Inst& inst, const ArgReader& arg, Lanes& out) {
    const int width = static_cast<int>(wave.subgroup_size);
    // Turns an index within the subgroup into a lane of the wave: with a width of 32, lane 40 and
    // index 3 give 40 - 8 + 3 = 35. Callers run it for inactive lanes too, so their indices must
    // also be in range or it throws.
    const auto source = [&](int lane, u64 index) {
        if (index >= static_cast<u64>(width)) {
            throw std::runtime_error("a lane operation reads beyond its subgroup");
        }
        return lane - lane % width + static_cast<int>(index);
    };
    switch (inst.GetOpcode()) {
    case Opcode::WorkgroupMemoryBarrier:
    case Opcode::DeviceMemoryBarrier:
        // Lanes run in lockstep: memory is always in order.
        return true;
    case Opcode::LaneId:
        for (int l = 0; l < kLanes; ++l) {
            // Numbered from the start of the subgroup: with a width of 32, lane 40 reports 8.
            out[l] = static_cast<u32>(l % width);
        }
        return true;
    case Opcode::Shuffle:
    case Opcode::ReadLane: {
        const Lanes value = arg(0), index = arg(1);
        for (int l = 0; l < kLanes; ++l) {
            out[l] = value[source(l, index[l])];
        }
        return true;
    }
    case Opcode::ShuffleXor: {
        const Lanes value = arg(0), mask = arg(1);
        for (int l = 0; l < kLanes; ++l) {
            // The XOR applies to the position within the subgroup, so a mask of 1 swaps
            // neighbours: lane 5 reads lane 4 and lane 4 reads lane 5.
            out[l] = value[source(l, static_cast<u64>(l % width) ^ mask[l])];
        }
        return true;
    }
    case Opcode::QuadBroadcast: {
        const Lanes value = arg(0), index = arg(1);
        for (int l = 0; l < kLanes; ++l) {
            // Quads are groups of four consecutive lanes. Lane 6 with index 1 reads lane 4 + 1 =
            // 5; the index is cut to two bits, so it cannot leave the quad.
            out[l] = value[(l & ~3) + static_cast<int>(index[l] & 3)];
        }
        return true;
    }
    case Opcode::ReadFirstLane: {
        const Lanes value = arg(0), predicate = arg(1);
        for (int l = 0; l < kLanes; ++l) {
            const int first = l - l % width;
            // Fallback when no running lane of the subgroup has its predicate set: the subgroup's
            // first lane supplies the value, even if it is not running.
            int chosen = first;
            for (int i = first; i < first + width; ++i) {
                if (wave.Running(i) && (predicate[i] & 1) != 0) {
                    chosen = i;
                    break;
                }
            }
            out[l] = value[chosen];
        }
        return true;
    }
    case Opcode::WriteLane: {
        const Lanes value = arg(0), written = arg(1), lane = arg(2);
        for (int l = 0; l < kLanes; ++l) {
            // An index outside the subgroup matches no lane, so `value` passes through unchanged
            // instead of raising an error.
            out[l] = static_cast<u64>(l % width) == lane[l] ? written[l] : value[l];
        }
        return true;
    }
    case Opcode::GroupAny: {
        const Lanes predicate = arg(0);
        for (int l = 0; l < kLanes; ++l) {
            const int first = l - l % width;
            u64 any = 0;
            for (int i = first; i < first + width; ++i) {
                // Lanes that are not running do not vote, but they still receive the subgroup's
                // result.
                any |= wave.Running(i) ? predicate[i] & 1 : 0;
            }
            out[l] = any;
        }
        return true;
    }
    default:
        return false;
    }
}

bool LaneAndSharedOperations(Wave& wave, const Inst& inst, const ArgReader& arg, Lanes& out) {
    // The short circuit matters: once the shared handler has claimed an opcode, the lane handler
    // is not consulted.
    return SharedOperation(wave, inst, arg, out) || LaneOperation(wave, inst, arg, out);
}

const bool lane_and_shared_operations_added = AddOperations(&LaneAndSharedOperations);

} // namespace
} // namespace GcnTestEval
