/*
 * Decides whether a compute shader's LDS can stay shared memory and, if not, rewrites each access
 * into the matching buffer operation. The pass collects the access widths, appends one buffer
 * record to the shader's info and hands its index to MoveToBuffer for each LDS instruction, in the
 * same sweep that flags the barriers. Setting lds_in_storage at the end makes GuestSharedBytes
 * return 0, so scratch space reserved from then on no longer sits behind the guest's LDS.
 */
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

// Afterwards a compute shader whose LDS does not fit the device, or would
// need several views the device cannot alias, keeps its LDS in a storage
// buffer: workgroup w owns the bytes w * L to w * L + L - 1 of it. Its
// barriers order buffer memory too, and whatever shared memory later passes
// reserve starts at 0.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

// Depends on loads, writes and atomics being contiguous in the opcode enumeration.
bool IsSharedOperation(Opcode op) {
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64;
}

// log2 of the bytes one access moves: buffer accesses count in elements of
// their width.
u32 AccessShift(Opcode op) {
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return 1;
    case Opcode::WriteSharedU32:
        return 2;
    case Opcode::WriteSharedU64:
        return 3;
    default:
        return IR::TypeOf(op) == IR::Type::U64 ? 3 : 2;
    }
}

// Emits the buffer operation in front of inst, then retires inst. With 0x8000 bytes of LDS,
// workgroup 3 and address 0x10 the byte offset is 0x18010, and a 32-bit access uses element
// 0x6004.
void MoveToBuffer(Inst& inst, u32 binding, u32 lds_bytes) {
    IR::IREmitter ir{inst};
    const Opcode op = inst.GetOpcode();
    const IR::U32 handle = ir.Imm32(binding);
    const IR::U32 workgroup = ir.GetAttributeU32(IR::Attribute::WorkgroupIndex);
    const IR::U32 byte_offset =
        ir.IAdd(IR::U32{inst.Arg(0)}, ir.IMul(workgroup, ir.Imm32(lds_bytes)));
    const IR::U32 element = ir.ShiftRightLogical(byte_offset, ir.Imm32(AccessShift(op)));
    // Buffer atomics have 64-bit forms only for addition, minimum and maximum.
    const bool wide = IR::TypeOf(op) == IR::Type::U64 && op >= Opcode::SharedAtomicIAdd32;
    // A 64-bit load also has type U64 but precedes the atomics in the enumeration, so wide is
    // false for it and it passes.
    if (wide && op != Opcode::SharedAtomicIAdd64 && op != Opcode::SharedAtomicSMin64 &&
        op != Opcode::SharedAtomicUMin64 && op != Opcode::SharedAtomicSMax64 &&
        op != Opcode::SharedAtomicUMax64) {
        UNREACHABLE_MSG("No buffer form of {}", op);
    }
    const IR::BufferInstInfo info{};
    // A load carries only its address, so data stays empty and the load cases must not use it.
    const Value data = inst.NumArgs() > 1 ? inst.Arg(1) : Value{};
    // Stays empty for the three writes, which is how the end of the function tells them from
    // operations whose uses need redirecting.
    Value result{};
    switch (op) {
    case Opcode::LoadSharedU16:
        result = ir.LoadBufferU16(handle, element, info);
        break;
    case Opcode::LoadSharedU32:
        result = ir.LoadBufferU32(1, handle, element, info);
        break;
    case Opcode::LoadSharedU64:
        result = ir.LoadBufferU64(handle, element, info);
        break;
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(handle, element, IR::U16{data}, info);
        break;
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, element, data, info);
        break;
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(handle, element, IR::U64{data}, info);
        break;
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        result = ir.BufferAtomicIAdd(handle, element, data, info);
        break;
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicISub64:
        result = ir.BufferAtomicISub(handle, element, data, info);
        break;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicUMin64:
        // Signed and unsigned forms share one buffer operation, and the flag selects the
        // comparison. Against 1, the value 0xFFFFFFFF is the minimum when signed, as -1, but not
        // when unsigned.
        result = ir.BufferAtomicIMin(handle, element, data,
                                     op == Opcode::SharedAtomicSMin32 ||
                                         op == Opcode::SharedAtomicSMin64,
                                     info);
        break;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicUMax64:
        result = ir.BufferAtomicIMax(handle, element, data,
                                     op == Opcode::SharedAtomicSMax32 ||
                                         op == Opcode::SharedAtomicSMax64,
                                     info);
        break;
    case Opcode::SharedAtomicInc32:
        // The operand is the wrap value of the increment.
        result = ir.BufferAtomicInc(handle, element, IR::U32{data}, info);
        break;
    case Opcode::SharedAtomicDec32:
        result = ir.BufferAtomicDec(handle, element, IR::U32{data}, info);
        break;
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicAnd64:
        result = ir.BufferAtomicAnd(handle, element, data, info);
        break;
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicOr64:
        result = ir.BufferAtomicOr(handle, element, data, info);
        break;
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicXor64:
        result = ir.BufferAtomicXor(handle, element, data, info);
        break;
    case Opcode::SharedAtomicCmpSwap32:
    case Opcode::SharedAtomicCmpSwap64:
        result = ir.BufferAtomicCmpSwap(handle, element, data, inst.Arg(2), info);
        break;
    default:
        UNREACHABLE();
    }
    if (result.IsEmpty()) {
        inst.Invalidate();
    } else {
        inst.ReplaceUsesWith(result);
    }
}

} // Anonymous namespace

void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    Info& info = program.info;
    if (info.sw_stage != SwStage::Compute || program.blocks.empty()) {
        return;
    }
    const u32 lds_bytes = runtime_info.hw_info.compute.lds_bytes;
    const u32 widths = CalculateSharedMemoryTypes(program);
    // Without an LDS access no buffer is added and the barriers keep their flags, whatever
    // lds_bytes says.
    if (widths == 0) {
        return;
    }
    const bool fits = lds_bytes <= profile.max_shared_memory_size;
    // A single width needs only one view, so it can stay without the explicit layout feature. U16
    // | U32 has two bits set and moves unless the device supports that feature.
    if (fits && (profile.support_workgroup_explicit_layout_16bit != 0 ||
                 std::has_single_bit(widths))) {
        return;
    }
    BufferResource record{};
    record.access_types = widths;
    record.binding_kind = BufferType::SharedMemory;
    // Marked as written without looking at the accesses, so a shader that only loads gets the same
    // record.
    record.written = 1;
    info.buffers.push_back(record);
    // Taken after the push, so it is the new record's index; appending leaves the indices of the
    // earlier buffers unchanged.
    const u32 binding = static_cast<u32>(info.buffers.size() - 1);
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (IsSharedOperation(inst.GetOpcode())) {
                MoveToBuffer(inst, binding, lds_bytes);
            } else if (inst.GetOpcode() == Opcode::Barrier) {
                // What the barrier ordered now lives in buffer memory.
                inst.SetFlags<u32>(1);
            }
        }
    }
    info.lds_in_storage = 1;
}

} // namespace Shader::Optimization
