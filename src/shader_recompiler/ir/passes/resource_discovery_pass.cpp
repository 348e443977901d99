/*
 * Walks the blocks in order and builds one list entry for a buffer, image or data-ring access,
 * holding the values its descriptors are made of. The discovery functions copy the arguments of
 * the descriptor construction, swap a dword the game modified for its value before the change, and
 * note which change it was. The pattern checks recognise such changes by exact operand positions
 * and constants. Marking ends the work on each descriptor, because it asserts that the instruction
 * dwords left in it are plain reads. The instructions themselves stay as they are, apart from a
 * flag set on constant buffer reads.
 */
#include "shader_recompiler/ir/passes/resource_discovery.h"

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using IR::Inst;
using IR::Opcode;
using IR::Value;

namespace {

// The instruction of a value when it is one of the opcode (phis excluded).
Inst* InstOf(const Value& value, Opcode op) {
    if (value.IsImmediate()) {
        return nullptr;
    }
    Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

bool IsImm(const Value& value, u32 imm) {
    return value.IsImmediate() && value.U32() == imm;
}

// Appends the arguments of a descriptor construction. A phi as the
// descriptor would have its incoming values taken as dwords: refused.
void AppendDwords(SharpReference& sharp, const Inst& construct) {
    ASSERT_MSG(!construct.IsPhi(), "Descriptor selected by a phi is not supported");
    // The bound covers the sum over repeated calls: an image appends its two halves one after the
    // other, and 4 + 4 dwords just fit.
    ASSERT_MSG(sharp.num_dwords + construct.NumArgs() <= sharp.dwords.size(),
               "Descriptor of {} dwords", sharp.num_dwords + construct.NumArgs());
    for (size_t i = 0; i < construct.NumArgs(); ++i) {
        sharp.dwords[sharp.num_dwords++] = construct.Arg(i);
    }
}

} // namespace

bool IsImageAtomic(Opcode op) {
    // A range of enum values: it holds only while the image atomics stand together between these
    // two opcodes.
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

bool IsBufferInstruction(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    // Loads and stores with atomics are two separate enum ranges, so an opcode placed between them
    // is not taken for a buffer access.
    return op == Opcode::ReadConstBuffer ||
           (op >= Opcode::LoadBufferU8 && op <= Opcode::LoadBufferFormatF32) ||
           (op >= Opcode::StoreBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32);
}

bool IsImageInstruction(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return IsImageAtomic(inst.GetOpcode());
    }
}

bool IsDataRingInstruction(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        return true;
    }
    // Bit 0 of the flags tells a global data share access from other shared memory operations,
    // which are not listed.
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64 &&
           (inst.Flags<u32>() & 1) != 0;
}

PatternMatch CheckStridePatchPattern(const Value& value) {
    Inst* const bit_or = InstOf(value, Opcode::BitwiseOr32);
    // Only a constant on the right matches, which lets BindBuffer read the argument as an
    // immediate. BitwiseOr32(x, 0x40000) gives back x, with 0x40000 as the argument.
    if (bit_or == nullptr || !bit_or->Arg(1).IsImmediate()) {
        return {value, {}, false};
    }
    return {bit_or->Arg(0), bit_or->Arg(1), true};
}

PatternMatch CheckInlineCbufPattern(const Value& value) {
    Inst* const add = InstOf(value, Opcode::IAdd32);
    // Exactly one operand must be constant; the equality rejects two constants as well as none.
    if (add == nullptr || add->Arg(0).IsImmediate() == add->Arg(1).IsImmediate()) {
        return {value, {}, false};
    }
    const size_t imm = add->Arg(0).IsImmediate() ? 0 : 1;
    Inst* const pc = InstOf(add->Arg(1 - imm), Opcode::GetPcLo);
    if (pc == nullptr || !pc->Arg(0).IsImmediate()) {
        return {value, {}, false};
    }
    // The sum folds to a constant: a program counter of 0x100 plus 0x40 gives 0x140. It wraps at
    // 32 bits.
    return {Value{pc->Arg(0).U32() + add->Arg(imm).U32()}, {}, true};
}

PatternMatch CheckCubeTo2DArrayPattern(const Value& dword3, const Value& dword4) {
    Inst* const or3 = InstOf(dword3, Opcode::BitwiseOr32);
    Inst* const or4 = InstOf(dword4, Opcode::BitwiseOr32);
    // The game forces the top four bits of dword 3 to 0xD, so 0xB1234567 became 0xD1234567. The
    // operand under the mask still has its own top bits and is what the check returns.
    if (or3 == nullptr || or4 == nullptr || !IsImm(or3->Arg(0), 0xD0000000)) {
        return {dword3, dword4, false};
    }
    Inst* const and3 = InstOf(or3->Arg(1), Opcode::BitwiseAnd32);
    if (and3 == nullptr || !IsImm(and3->Arg(1), 0x0FFFFFFF)) {
        return {dword3, dword4, false};
    }
    // Dword 4 keeps bits 13 to 31 of the old value and takes its low 13 bits from an instruction.
    // A constant or a phi in that place is no match.
    const bool y_inst = !or4->Arg(0).IsImmediate() && or4->Arg(0).TryInst() != nullptr &&
                        !or4->Arg(0).IsPhi();
    Inst* const and4 = InstOf(or4->Arg(1), Opcode::BitwiseAnd32);
    if (!y_inst || and4 == nullptr || !IsImm(and4->Arg(1), 0xFFFFE000)) {
        return {dword3, dword4, false};
    }
    return {and3->Arg(0), and4->Arg(0), true};
}

PatternMatch CheckDisableAnisoLod0Pattern(const Value& value) {
    Inst* const select = InstOf(value, Opcode::SelectU32);
    if (select == nullptr) {
        return {value, {}, false};
    }
    Inst* const equal = InstOf(select->Arg(0), Opcode::IEqual32);
    Inst* const masked = InstOf(select->Arg(1), Opcode::BitwiseAnd32);
    // The true side clears bits 9 to 11 and is chosen when bits 12 to 19 of the tested dword are
    // zero.
    if (equal == nullptr || !IsImm(equal->Arg(1), 0) || masked == nullptr ||
        !IsImm(masked->Arg(1), 0xFFFFF1FF)) {
        return {value, {}, false};
    }
    Inst* const extract = InstOf(equal->Arg(0), Opcode::BitFieldUExtract);
    if (extract == nullptr || !IsImm(extract->Arg(1), 12) || !IsImm(extract->Arg(2), 8)) {
        return {value, {}, false};
    }
    // The false side is the dword without the change. The tested dword goes along as the argument,
    // since repeating the change needs the same test.
    return {select->Arg(2), extract->Arg(0), true};
}

PatternMatch CheckForceClampToWrapPattern(const Value& value) {
    Inst* const bit_and = InstOf(value, Opcode::BitwiseAnd32);
    // The mask clears the low nine bits. Here the constant must be the left operand, while the
    // anisotropy mask below expects it on the right.
    if (bit_and == nullptr || !IsImm(bit_and->Arg(0), 0xFFFFFE00)) {
        return {value, {}, false};
    }
    return {bit_and->Arg(1), {}, true};
}

PatternMatch CheckForceClampToLastTexelPattern(const Value& value) {
    Inst* const bit_or = InstOf(value, Opcode::BitwiseOr32);
    // 18 is (2 << 3) | 2, the value 2 in each of the two lowest three-bit fields. The other
    // operand must be the wrap pattern, so both steps of the change are undone at once.
    if (bit_or == nullptr || !IsImm(bit_or->Arg(0), 18)) {
        return {value, {}, false};
    }
    const PatternMatch wrap = CheckForceClampToWrapPattern(bit_or->Arg(1));
    return wrap.matched ? wrap : PatternMatch{value, {}, false};
}

PatternMatch CheckClearAnisoRatioAndThresholdPattern(const Value& value) {
    Inst* const bit_and = InstOf(value, Opcode::BitwiseAnd32);
    // This mask clears bits 9 to 11 and 16 to 18.
    if (bit_and == nullptr || !IsImm(bit_and->Arg(1), 0xFFF8F1FF)) {
        return {value, {}, false};
    }
    return {bit_and->Arg(0), {}, true};
}

Inst* FindSharpSource(Inst* inst) {
    const Opcode op = inst->GetOpcode();
    // A phi or leftover arithmetic stops here, before SharpLocationFromSource, which knows the
    // same three opcodes, would meet it.
    ASSERT(op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData);
    return inst;
}

void MarkReadConstBufferSharpSources(const SharpReference& sharp) {
    for (u32 i = 0; i < sharp.num_dwords; ++i) {
        const Value& dword = sharp.dwords[i];
        if (dword.IsImmediate() || dword.IsEmpty() || dword.TryInst() == nullptr) {
            continue;
        }
        Inst* const source = FindSharpSource(dword.Inst());
        if (source->GetOpcode() == Opcode::ReadConstBuffer) {
            // The flag is added with an OR so that the other bits of the read's flags survive.
            source->SetFlags(source->Flags<u64>() | kSharpSourceFlag);
        }
    }
}

void DiscoverBufferSharp(IR::Block&, Inst& inst, ResourceDiscoveryList& list) {
    // The reference is good until the next entry is added, as the list may move its storage when
    // it grows.
    ResourceDiscovery& entry = list.emplace_back();
    entry.inst = &inst;
    SharpReference& sharp = entry.sharp;
    const Inst* const handle = inst.Arg(0).Inst();
    AppendDwords(sharp, *handle);
    for (u32 i = 0; i < sharp.num_dwords; ++i) {
        // A first-lane read is looked through in the record only, so that the dword shows its real
        // source.
        if (Inst* const first_lane = InstOf(sharp.dwords[i], Opcode::ReadFirstLane)) {
            sharp.dwords[i] = first_lane->Arg(0);
        }
    }
    const PatternMatch cbuf = CheckInlineCbufPattern(sharp.dwords[0]);
    if (cbuf.matched) {
        sharp.dwords[0] = cbuf.value;
        // With dword 0 now a constant offset, dword 1 becomes a constant too, and whatever
        // computed it is not put to the source check.
        sharp.dwords[1] = Value{0u};
        sharp.patch = SharpPatch::InlineCbuf;
    } else if (handle->NumArgs() > 1) {
        const PatternMatch stride = CheckStridePatchPattern(handle->Arg(1));
        if (stride.matched) {
            sharp.dwords[1] = stride.value;
            sharp.patch_arg = stride.arg;
            sharp.patch = SharpPatch::StridePatch;
        }
    }
    MarkReadConstBufferSharpSources(sharp);
}

void DiscoverImageSharp(IR::Block&, Inst& inst, ResourceDiscoveryList& list) {
    ResourceDiscovery& entry = list.emplace_back();
    entry.inst = &inst;
    SharpReference& sharp = entry.sharp;
    Inst* const handle = InstOf(inst.Arg(0), Opcode::ImageHandle);
    ASSERT(handle != nullptr);
    AppendDwords(sharp, *handle->Arg(0).Inst());
    const Value high = handle->Arg(1);
    // The second half is optional: without an instruction there, the descriptor keeps just the
    // dwords of the first.
    if (!high.IsImmediate() && high.TryInst() != nullptr) {
        AppendDwords(sharp, *high.Inst());
    }
    // The cube pattern spans both halves, as it needs dwords 3 and 4 together.
    if (sharp.num_dwords > 4) {
        const PatternMatch cube = CheckCubeTo2DArrayPattern(sharp.dwords[3], sharp.dwords[4]);
        if (cube.matched) {
            sharp.dwords[3] = cube.value;
            sharp.dwords[4] = cube.arg;
            sharp.patch = SharpPatch::CubeTo2DArray;
        }
    }
    MarkReadConstBufferSharpSources(sharp);
    if (inst.GetOpcode() != Opcode::ImageSampleRaw) {
        return;
    }
    SharpReference& sampler = entry.sampler;
    AppendDwords(sampler, *inst.Arg(1).Inst());
    struct Rule {
        PatternMatch (*check)(const Value&);
        SharpPatch patch;
    };
    static constexpr Rule kRules[] = {
        {&CheckDisableAnisoLod0Pattern, SharpPatch::DisableAnisoLod0},
        {&CheckForceClampToLastTexelPattern, SharpPatch::ForceClampToLastTexel},
        {&CheckForceClampToWrapPattern, SharpPatch::ForceClampToWrap},
        {&CheckClearAnisoRatioAndThresholdPattern, SharpPatch::ClearAnisoRatioAndThreshold},
    };
    // The first match ends the search, so a sampler carries at most one patch, taken from its
    // dword 0.
    for (const Rule& rule : kRules) {
        const PatternMatch match = rule.check(sampler.dwords[0]);
        if (match.matched) {
            sampler.dwords[0] = match.value;
            sampler.patch_arg = match.arg;
            sampler.patch = rule.patch;
            break;
        }
    }
    MarkReadConstBufferSharpSources(sampler);
}

ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program, const Profile&) {
    ResourceDiscoveryList list;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (IsBufferInstruction(inst)) {
                DiscoverBufferSharp(*block, inst, list);
            } else if (IsImageInstruction(inst)) {
                DiscoverImageSharp(*block, inst, list);
            } else if (IsDataRingInstruction(inst)) {
                // A data-ring entry has no descriptor; PatchDataRing supplies the buffer it goes
                // to.
                list.emplace_back().inst = &inst;
            }
        }
    }
    return list;
}

} // namespace Shader::Optimization
