/*
 * Translates data share instructions into IR, along with three instructions that read or write
 * single lanes. EmitDataShare picks a handler by opcode and passes it the width, pairing and
 * stride as plain arguments, so one handler serves a whole family. A handler fetches the address
 * register, adds the offset encoded in the instruction, emits the shared memory operation and
 * stores a result if there is one. The instruction's gds bit travels along with reads, writes and
 * atomics. In the fragment stage, reads and writes turn into register moves instead.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

// The boolean arguments are, in order, signed, pair and stride64 for reads and writes, and "return
// the old value" for atomics. An opcode outside the switch goes to LogMissingOpcode, and nothing
// here writes its destination.
void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::DS_WRITE_B32:
        return DS_WRITE(32, false, false, false, inst);
    case Opcode::DS_WRITE2_B32:
        return DS_WRITE(32, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B32:
        return DS_WRITE(32, false, true, true, inst);
    case Opcode::DS_WRITE_B64:
        return DS_WRITE(64, false, false, false, inst);
    case Opcode::DS_WRITE2_B64:
        return DS_WRITE(64, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B64:
        return DS_WRITE(64, false, true, true, inst);
    case Opcode::DS_WRITE_B16:
        return DS_WRITE(16, false, false, false, inst);
    case Opcode::DS_READ_B32:
        return DS_READ(32, false, false, false, inst);
    case Opcode::DS_READ2_B32:
        return DS_READ(32, false, true, false, inst);
    case Opcode::DS_READ2ST64_B32:
        return DS_READ(32, false, true, true, inst);
    case Opcode::DS_READ_B64:
        return DS_READ(64, false, false, false, inst);
    case Opcode::DS_READ2_B64:
        return DS_READ(64, false, true, false, inst);
    case Opcode::DS_READ2ST64_B64:
        return DS_READ(64, false, true, true, inst);
    case Opcode::DS_READ_U16:
        return DS_READ(16, false, false, false, inst);
    case Opcode::DS_ADD_U32:
        return DS_OP(inst, AtomicOp::Add, false);
    case Opcode::DS_SUB_U32:
        return DS_OP(inst, AtomicOp::Sub, false);
    case Opcode::DS_MIN_I32:
        return DS_OP(inst, AtomicOp::Smin, false);
    case Opcode::DS_MAX_I32:
        return DS_OP(inst, AtomicOp::Smax, false);
    case Opcode::DS_MIN_U32:
        return DS_OP(inst, AtomicOp::Umin, false);
    case Opcode::DS_MAX_U32:
        return DS_OP(inst, AtomicOp::Umax, false);
    case Opcode::DS_AND_B32:
        return DS_OP(inst, AtomicOp::And, false);
    case Opcode::DS_OR_B32:
        return DS_OP(inst, AtomicOp::Or, false);
    case Opcode::DS_XOR_B32:
        return DS_OP(inst, AtomicOp::Xor, false);
    case Opcode::DS_INC_U32:
        return DS_OP(inst, AtomicOp::Inc, false);
    case Opcode::DS_DEC_U32:
        return DS_OP(inst, AtomicOp::Dec, false);
    // The trailing true selects 64-bit data; the other DS_OP cases leave it at its default.
    case Opcode::DS_ADD_U64:
        return DS_OP(inst, AtomicOp::Add, false, true);
    case Opcode::DS_ADD_RTN_U32:
        return DS_OP(inst, AtomicOp::Add, true);
    case Opcode::DS_SUB_RTN_U32:
        return DS_OP(inst, AtomicOp::Sub, true);
    case Opcode::DS_MIN_RTN_U32:
        return DS_OP(inst, AtomicOp::Umin, true);
    case Opcode::DS_MAX_RTN_U32:
        return DS_OP(inst, AtomicOp::Umax, true);
    case Opcode::DS_AND_RTN_B32:
        return DS_OP(inst, AtomicOp::And, true);
    case Opcode::DS_OR_RTN_B32:
        return DS_OP(inst, AtomicOp::Or, true);
    case Opcode::DS_XOR_RTN_B32:
        return DS_OP(inst, AtomicOp::Xor, true);
    case Opcode::DS_INC_RTN_U32:
        return DS_OP(inst, AtomicOp::Inc, true);
    case Opcode::DS_DEC_RTN_U32:
        return DS_OP(inst, AtomicOp::Dec, true);
    case Opcode::DS_CMPST_B32:
        return DS_CMPST(32, false, inst);
    case Opcode::DS_CMPST_B64:
        return DS_CMPST(64, false, inst);
    case Opcode::DS_CMPST_RTN_B32:
        return DS_CMPST(32, true, inst);
    case Opcode::DS_CMPST_RTN_B64:
        return DS_CMPST(64, true, inst);
    case Opcode::DS_SWIZZLE_B32:
        return DS_SWIZZLE_B32(inst);
    case Opcode::DS_CONSUME:
        return DS_CONSUME(inst);
    case Opcode::DS_APPEND:
        return DS_APPEND(inst);
    default:
        LogMissingOpcode(inst);
    }
}

namespace {

// Joins the two offset bytes into one 16-bit byte offset, with offset1 as the high byte: offset1 =
// 1 and offset0 = 0x10 give 0x110, or 272. The paired forms must not use this, because there the
// two bytes are separate element offsets.
u32 DsOffset(const GcnInst& inst) {
    return (static_cast<u32>(inst.control.ds.offset1) << 8) | inst.control.ds.offset0;
}

// Shift that turns a paired offset, counted in elements, into bytes: 2 for 32-bit and 3 for 64-bit
// elements. The stride64 forms count in units of 64 elements, hence 6 more. A 64-bit stride64
// offset of 2 becomes 2 << 9 = 1024 bytes.
u32 PairShift(int bit_size, bool stride64) {
    return (bit_size == 64 ? 3 : 2) + (stride64 ? 6 : 0);
}

// Uses the operand's raw value as the register number, so the operand must be a vector register.
// An offset of 1 reaches the high half of a 64-bit value.
IR::VectorReg Vgpr(const InstOperand& operand, int offset = 0) {
    return static_cast<IR::VectorReg>(operand.raw) + offset;
}

} // namespace

// A pixel shader has no workgroup, so its shared memory is private to the
// invocation: each offset becomes a register of its own.
IR::VectorReg Translator::FragmentSharedVgpr(int bit_size, bool is_pair, const GcnInst& inst) {
    const u32 offset = DsOffset(inst);
    // Just whole, single 32-bit accesses whose low offset byte is zero are accepted, so two
    // different offsets cannot overlap partly. Offset 0x300 passes, 0x304 does not.
    ASSERT_MSG(bit_size == 32 && !is_pair && (offset & 0xFF) == 0,
               "Unexpected shared memory offset alignment: {}", offset);
    return GetScratchVgpr(offset);
}

// Emits one store, or two for the paired forms, with the values coming from sources[1] and
// sources[2].
void Translator::DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64,
                          const GcnInst& inst) {
    (void)is_signed;
    // The encoded offset alone picks the register here; the address operand is not read. DS_READ
    // goes through the same lookup, which is how a read finds what an earlier write left.
    if (info.hw_stage == HwStage::Fragment) {
        const IR::VectorReg scratch = FragmentSharedVgpr(bit_size, is_pair, inst);
        return ir->SetVectorReg(scratch, ir->GetVectorReg(Vgpr(inst.sources[1])));
    }
    const bool gds = inst.control.ds.gds;
    const IR::U32 addr = ir->GetVectorReg(Vgpr(inst.sources[0]));
    // Builds the value in the type the store width needs. A 64-bit value spans two consecutive
    // registers, low word first; a 16-bit store keeps the low half of the register.
    const auto data = [&](const InstOperand& operand) -> IR::Value {
        if (bit_size == 64) {
            const IR::U32 lo = ir->GetVectorReg(Vgpr(operand));
            const IR::U32 hi = ir->GetVectorReg(Vgpr(operand, 1));
            return ir->PackUint2x32(ir->CompositeConstruct(lo, hi));
        }
        const IR::U32 value = ir->GetVectorReg(Vgpr(operand));
        if (bit_size == 16) {
            return ir->UConvert(16, value);
        }
        return value;
    };
    if (!is_pair) {
        const IR::U32 address{ir->IAdd(addr, ir->Imm32(DsOffset(inst)))};
        return ir->WriteShared(bit_size, data(inst.sources[1]), address, gds);
    }
    // In a pair each offset byte is scaled by itself: 32-bit offsets 1 and 3 address addr + 4 and
    // addr + 12. The stores are emitted in operand order, so with equal offsets the second value
    // is the one that remains.
    const u32 shift = PairShift(bit_size, stride64);
    const IR::U32 address0{ir->IAdd(addr, ir->Imm32(u32(inst.control.ds.offset0) << shift))};
    ir->WriteShared(bit_size, data(inst.sources[1]), address0, gds);
    const IR::U32 address1{ir->IAdd(addr, ir->Imm32(u32(inst.control.ds.offset1) << shift))};
    ir->WriteShared(bit_size, data(inst.sources[2]), address1, gds);
}

// Mirrors DS_WRITE: the same address rules, with the loaded data spread over consecutive registers
// from dst upwards.
void Translator::DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64,
                         const GcnInst& inst) {
    const IR::VectorReg dst = Vgpr(inst.dests[0]);
    if (info.hw_stage == HwStage::Fragment) {
        const IR::VectorReg scratch = FragmentSharedVgpr(bit_size, is_pair, inst);
        return ir->SetVectorReg(dst, ir->GetVectorReg(scratch));
    }
    const bool gds = inst.control.ds.gds;
    // Fetched once, ahead of both loads. The first load of a pair may overwrite the address
    // register, and the second must still use the old address.
    const IR::U32 addr = ir->GetVectorReg(Vgpr(inst.sources[0]));
    const auto load = [&](const IR::U32& address, IR::VectorReg to) {
        const IR::Value value = ir->LoadShared(bit_size, is_signed, address, gds);
        if (bit_size == 64) {
            const IR::Value words = ir->UnpackUint2x32(IR::U64{value});
            ir->SetVectorReg(to, IR::U32{ir->CompositeExtract(words, 0)});
            ir->SetVectorReg(to + 1, IR::U32{ir->CompositeExtract(words, 1)});
        } else if (bit_size == 16) {
            // Registers hold 32 bits, so the loaded half is zero-extended and the upper half of
            // the destination becomes zero.
            ir->SetVectorReg(to, IR::U32{ir->UConvert(32, IR::U16{value})});
        } else {
            ir->SetVectorReg(to, IR::U32{value});
        }
    };
    if (!is_pair) {
        return load(IR::U32{ir->IAdd(addr, ir->Imm32(DsOffset(inst)))}, dst);
    }
    const u32 shift = PairShift(bit_size, stride64);
    // A 64-bit element fills two registers, so the second one starts two further on. With dst at
    // v4, a 64-bit pair fills v4 to v7 and a 32-bit pair v4 and v5.
    const int step = bit_size == 64 ? 2 : 1;
    load(IR::U32{ir->IAdd(addr, ir->Imm32(u32(inst.control.ds.offset0) << shift))}, dst);
    load(IR::U32{ir->IAdd(addr, ir->Imm32(u32(inst.control.ds.offset1) << shift))}, dst + step);
}

// Emits one atomic at address plus the 16-bit byte offset. The IR operation yields the previous
// memory value, which reaches a register if rtn is set.
void Translator::DS_OP(const GcnInst& inst, AtomicOp op, bool rtn, bool is_64bit) {
    const bool gds = inst.control.ds.gds;
    const IR::U32 address{ir->IAdd(GetSrc(inst.sources[0]), ir->Imm32(DsOffset(inst)))};
    const auto data = [&]() -> IR::U32U64 {
        if (is_64bit) {
            return GetSrc64(inst.sources[1]);
        }
        return GetSrc(inst.sources[1]);
    };
    IR::Value result;
    switch (op) {
    case AtomicOp::Add:
        result = ir->SharedAtomicIAdd(address, data(), gds);
        break;
    case AtomicOp::Sub:
        result = ir->SharedAtomicISub(address, data(), gds);
        break;
    // Signed and unsigned variants share one IR operation; the flag tells it which comparison to
    // use.
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        result = ir->SharedAtomicIMin(address, data(), op == AtomicOp::Smin, gds);
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        result = ir->SharedAtomicIMax(address, data(), op == AtomicOp::Smax, gds);
        break;
    case AtomicOp::And:
        result = ir->SharedAtomicAnd(address, data(), gds);
        break;
    case AtomicOp::Or:
        result = ir->SharedAtomicOr(address, data(), gds);
        break;
    case AtomicOp::Xor:
        result = ir->SharedAtomicXor(address, data(), gds);
        break;
    case AtomicOp::Inc:
        // Inc and Dec take 32-bit data, so they must not be combined with is_64bit.
        result = ir->SharedAtomicInc(address, IR::U32{data()}, gds);
        break;
    case AtomicOp::Dec:
        result = ir->SharedAtomicDec(address, IR::U32{data()}, gds);
        break;
    default:
        UNREACHABLE();
    }
    // The result is stored as a 32-bit value. The 64-bit add in EmitDataShare passes rtn as false,
    // so it does not get here.
    if (rtn) {
        SetDst(inst.dests[0], IR::U32{result});
    }
}

// Compare and swap: sources[1] holds the expected value and sources[2] the replacement. The IR
// call takes them the other way round, replacement first. Both have the same type, so the compiler
// would not notice a mix-up.
void Translator::DS_CMPST(int bit_size, bool rtn, const GcnInst& inst) {
    const bool gds = inst.control.ds.gds;
    const IR::U32 address{ir->IAdd(GetSrc(inst.sources[0]), ir->Imm32(DsOffset(inst)))};
    if (bit_size == 64) {
        const IR::U64 compare = GetSrc64(inst.sources[1]);
        const IR::U64 value = GetSrc64(inst.sources[2]);
        const IR::U64 old{ir->SharedAtomicCmpSwap(address, value, compare, gds)};
        if (rtn) {
            SetDst64(inst.dests[0], old);
        }
        return;
    }
    const IR::U32 compare{GetSrc(inst.sources[1])};
    const IR::U32 value{GetSrc(inst.sources[2])};
    const IR::U32 old{ir->SharedAtomicCmpSwap(address, value, compare, gds)};
    if (rtn) {
        SetDst(inst.dests[0], old);
    }
}

// Lets each lane read x from another lane. The 16 offset bits are not an address here but the
// pattern: bit 15 chooses between a quad permutation and a mask formula over 32 lanes.
void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    const IR::U32 x{GetSrc(inst.sources[0])};
    const u32 pattern = DsOffset(inst);
    const IR::U32 lane = ir->LaneId();
    IR::U32 result;
    if (pattern & 0x8000) {
        const u32 selectors = pattern & 0xFF;
        // Four equal 2-bit selectors mean the whole quad reads one lane, which is a broadcast.
        // 0xAA is 2 repeated four times, and pattern & 3 gives that 2.
        if (selectors == 0x00 || selectors == 0x55 || selectors == 0xAA || selectors == 0xFF) {
            result = ir->QuadBroadcast(x, ir->Imm32(pattern & 3));
        } else {
            // Each lane picks its own 2-bit selector by its place in the quad. With selectors
            // 0x1B, lane 6 is place 2, so bits 4 and 5 give 1; the quad starts at 4, and lane 6
            // reads lane 5.
            const IR::U32 quad_lane{ir->BitwiseAnd(lane, ir->Imm32(3u))};
            const IR::U32 bit{ir->ShiftLeftLogical(quad_lane, ir->Imm32(1u))};
            const IR::U32 selector =
                ir->BitFieldExtract(ir->Imm32(selectors), bit, ir->Imm32(2u));
            const IR::U32 quad_base{ir->BitwiseAnd(lane, ir->Imm32(~3u))};
            result = ir->Shuffle(x, IR::U32{ir->BitwiseOr(quad_base, selector)});
        }
    } else {
        const u32 and_mask = pattern & 0x1F;
        const u32 or_mask = (pattern >> 5) & 0x1F;
        const u32 xor_mask = (pattern >> 10) & 0x1F;
        // With nothing masked off or forced on, the source is lane ^ xor_mask. The mask is at most
        // 31, so the source stays within the group of 32.
        if (and_mask == 31 && or_mask == 0) {
            result = ir->ShuffleXor(x, ir->Imm32(xor_mask));
        } else {
            // The formula works on the low five lane bits, and the group bits are put back
            // afterwards. For lane 37 with and 0x1C, or 2, xor 1: 5 becomes 4, then 6, then 7, and
            // the source is lane 39.
            const IR::U32 group{ir->BitwiseAnd(lane, ir->Imm32(~31u))};
            const IR::U32 in_group{ir->BitwiseAnd(lane, ir->Imm32(31u))};
            const IR::U32 masked{ir->BitwiseAnd(in_group, ir->Imm32(and_mask))};
            const IR::U32 ored{ir->BitwiseOr(masked, ir->Imm32(or_mask))};
            const IR::U32 source{ir->BitwiseXor(ored, ir->Imm32(xor_mask))};
            result = ir->Shuffle(x, IR::U32{ir->BitwiseOr(group, source)});
        }
    }
    SetDst(inst.dests[0], result);
}

// The upper 16 bits of M0 hold a byte base; the instruction offset is added and the sum divided by
// 4 to get a dword index. M0 = 0x00100000 with offset 4 gives (16 + 4) >> 2 = 5.
IR::U32 Translator::GdsCounterIndex(const GcnInst& inst) {
    const IR::U32 base = ir->BitFieldExtract(ir->GetM0(), ir->Imm32(16u), ir->Imm32(16u));
    const IR::U32 offset{ir->IAdd(base, ir->Imm32(DsOffset(inst)))};
    return IR::U32{ir->ShiftRightLogical(offset, ir->Imm32(2u))};
}

// Shares its index calculation with DS_CONSUME, so both reach the same counter when M0 and the
// offset agree.
void Translator::DS_APPEND(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->DataAppend(GdsCounterIndex(inst)));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->DataConsume(GdsCounterIndex(inst)));
}

// The execution mask is passed because "first" means the first active lane, not lane 0.
void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    const IR::U32 value{GetSrc(inst.sources[0])};
    SetDst(inst.dests[0], ir->ReadFirstLane(value, ir->GetExec()));
}

void Translator::V_READLANE_B32(const GcnInst& inst) {
    // The register is read directly by its number below, so another operand kind would be taken
    // for the wrong register.
    ASSERT(inst.sources[0].kind == OperandKind::VectorReg);
    const IR::U32 value = ir->GetVectorReg(Vgpr(inst.sources[0]));
    const IR::U32 lane{GetSrc(inst.sources[1])};
    SetDst(inst.dests[0], ir->ReadLane(value, lane));
}

void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    const IR::VectorReg dst = Vgpr(inst.dests[0]);
    // One lane changes and the others must keep their contents, so the destination is also an
    // input.
    const IR::U32 old = ir->GetVectorReg(dst);
    const IR::U32 value{GetSrc(inst.sources[0])};
    const IR::U32 lane{GetSrc(inst.sources[1])};
    ir->SetVectorReg(dst, ir->WriteLane(old, value, lane));
}

} // namespace Shader::Gcn
