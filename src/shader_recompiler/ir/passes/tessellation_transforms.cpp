/*
 * Rewrites the memory traffic of tessellation stages through three entry points that build on one
 * another. TessellationPreprocess comes first: it traces LDS addresses back to the descriptor of
 * the tessellation constants, copies strides and output base into the runtime info, puts region
 * tags into the flags of LDS accesses and folds the constants. HullShaderTransform or
 * DomainShaderTransform then reads those tags and strides to pick the attribute or patch access
 * that takes the place of each LDS load. Without the first step a transform would take untagged
 * accesses for input control points and meet addresses that still contain region bases.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

// Afterwards a hull or domain stage no longer exchanges control points, patch
// constants and tessellation factors through LDS and the factor buffer: LDS
// reads and writes are per-control-point attribute and patch accesses, factor
// stores set the tessellation levels, and the strides and bases read from the
// tessellation constant buffer are constants.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;

// Bit 0 of a shared-memory access's flags is the global-data-share bit; the
// region tag of an LDS access sits above it, so that a GDS access never
// reads as a region and stays for the GDS buffer of resource patching.
constexpr u32 kGdsFlag = 1;
// The numeric value of an AttributeRegion is stored shifted past the GDS bit: flags of 2 hold tag
// 1, flags of 4 hold tag 2. Both tags OR-ed together give flags of 6, that is tag 3, which
// GetAttributeRegionKind rejects.
constexpr u32 kRegionShift = 1;

bool IsGds(const Inst& inst) {
    return (inst.Flags<u32>() & kGdsFlag) != 0;
}

bool IsLdsLoad(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return (op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64) && !IsGds(inst);
}

// True for loads as well as writes, so code that treats the two differently has to test IsLdsLoad
// first.
bool IsLdsAccess(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return IsLdsLoad(inst) ||
           ((op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64) && !IsGds(inst));
}

bool IsHull(const Info& info) {
    return info.sw_stage == SwStage::TessellationControl;
}

// The output base and both strides are filled in by the first loop of TessellationPreprocess, so
// the answer is meaningful after that loop has run.
bool IsPassthroughHull(const RuntimeInfo& runtime_info) {
    const SwTessControlRuntimeInfo& hull = runtime_info.sw_info.tess_control;
    return hull.output_base == 0 && hull.input_cp_stride == hull.output_cp_stride &&
           hull.output_cp_count == 1;
}

bool IsAttribute(const IR::Value& value, IR::Attribute attribute) {
    const Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == Opcode::GetAttributeU32 &&
           inst->Arg(0).Attribute() == attribute;
}

// The type is tested before U32() is called, so an immediate of another type compares as unequal
// instead of being read as a U32.
bool IsImmediateU32(const IR::Value& value, u32 expected) {
    return value.IsImmediate() && value.Type() == IR::Type::U32 && value.U32() == expected;
}

// The first ReadConstBuffer met breadth-first from an LDS address through the
// operands that produce it.
Inst* FindConstantRead(Inst* address) {
    std::deque<Inst*> queue{address};
    // Phis can make the operand graph cyclic. Seeding the set with the address and queueing an
    // operand on its first insertion alone guarantees that the search ends.
    std::unordered_set<Inst*> visited{address};
    while (!queue.empty()) {
        Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
            return inst;
        }
        const size_t count = inst->NumArgs();
        for (size_t i = 0; i < count; ++i) {
            Inst* const operand = inst->Arg(i).TryInst();
            if (operand != nullptr && visited.insert(operand).second) {
                queue.push_back(operand);
            }
        }
    }
    return nullptr;
}

// Whether a value's only users are the register writes SSA construction
// leaves behind.
bool OnlyKeptInRegisters(const Inst& inst) {
    // An instruction without users passes too, since all_of holds for an empty range.
    return std::ranges::all_of(inst.Uses(), [](const IR::Use& use) {
        const Opcode op = use.user->GetOpcode();
        return op == Opcode::SetScalarRegister || op == Opcode::SetVectorRegister ||
               op == Opcode::SetVirtualRegister;
    });
}

// Views the constant buffer as nine dwords, so that the index of a ReadConstBuffer can select a
// field directly. The index must be below 9; the copy avoids reading the struct through a pointer
// of another type.
u32 ConstantDword(const TessellationDataConstantBuffer& constants, u32 index) {
    std::array<u32, 9> words{};
    static_assert(sizeof(words) == sizeof(constants));
    std::memcpy(words.data(), &constants, sizeof(words));
    return words[index];
}

// Unwraps a value that was itself cast from F32, so that a float written through an integer
// register does not gain a second cast back; anything else is bit-cast.
IR::F32 TessAsF32(IR::IREmitter& ir, const IR::Value& value) {
    if (const Inst* const inst = value.TryInst();
        inst != nullptr && inst->GetOpcode() == Opcode::BitCastU32F32) {
        return IR::F32{inst->Arg(0)};
    }
    return ir.BitCast<IR::F32, IR::U32>(IR::U32{value});
}

} // Anonymous namespace

// Names the place a descriptor comes from, judged by its first dword alone. If that dword is user
// data, the result is the kTessConstsInUserData marker and the register. If it is loaded through a
// pointer held in user data, the result is the register of the pointer's low half and the load
// offset: a pointer starting in register 2 and an offset of 8 give {2, 8}. Other shapes give
// nullopt.
std::optional<TessSharpLocation> FindTessConstantSharp(const IR::Inst* read) {
    const Inst* const descriptor = read->Arg(0).TryInst();
    if (descriptor == nullptr || descriptor->GetOpcode() != Opcode::CompositeConstructU32x4) {
        return std::nullopt;
    }
    const Inst* const first = descriptor->Arg(0).TryInst();
    if (first == nullptr) {
        return std::nullopt;
    }
    if (first->GetOpcode() == Opcode::GetUserData) {
        return TessSharpLocation{kTessConstsInUserData,
                                 static_cast<s32>(first->Arg(0).ScalarReg())};
    }
    // The offset becomes part of the location that reads are compared by, so it has to be known
    // here; a computed offset cannot be matched.
    if (first->GetOpcode() != Opcode::ReadConst || !first->Arg(1).IsImmediate()) {
        return std::nullopt;
    }
    const Inst* const pointer = first->Arg(0).TryInst();
    if (pointer == nullptr || pointer->GetOpcode() != Opcode::CompositeConstructU32x2) {
        return std::nullopt;
    }
    const Inst* const low = pointer->Arg(0).TryInst();
    if (low == nullptr || low->GetOpcode() != Opcode::GetUserData) {
        return std::nullopt;
    }
    return TessSharpLocation{static_cast<u32>(low->Arg(0).ScalarReg()),
                             static_cast<s32>(first->Arg(1).U32())};
}

AttributeRegion GetAttributeRegionKind(const IR::Inst* inst, const Info& info,
                                       const RuntimeInfo& runtime_info) {
    // The tag is what TessConstantUseWalker left in the flags. No tag means that no output or
    // patch constant base reached the address, which leaves the input control points.
    const u32 tag = inst->Flags<u32>() >> kRegionShift;
    if (tag == 0) {
        return AttributeRegion::InputCP;
    }
    if (IsHull(info) && IsPassthroughHull(runtime_info)) {
        // A pass-through hull copies its control points; what its address
        // terms reach can only be its patch constants.
        ASSERT_MSG(tag == 1, "LDS region {} in a pass-through hull shader", tag);
        return AttributeRegion::PatchConst;
    }
    ASSERT_MSG(tag < 3, "LDS region {} of no attribute kind", tag);
    return static_cast<AttributeRegion>(tag);
}

// Tags every LDS access whose address a tessellation constant reaches with
// that constant's region. Each walk is one generation; a phi remembers the
// operand it was first reached through, so that a later walk arriving
// through another operand marks what follows as of ambiguous region.
class TessConstantUseWalker {
public:
    // Walks from one constant read through its users. The visited sets are per walk, while phis
    // outlives them; raising the generation afterwards lets the next walk tell an old arrival at a
    // phi from one of its own.
    void MarkTessAttributeUsers(Inst* read, AttributeRegion region) {
        visited[0].clear();
        visited[1].clear();
        WalkUsersOfTessConstantHelper(read, region, false);
        ++generation;
    }

private:
    struct PhiArrival {
        u32 generation;
        u32 operand;
    };

    void WalkUsersOfTessConstantHelper(Inst* inst, AttributeRegion region, bool ambiguous) {
        for (const IR::Use& use : inst->Uses()) {
            Inst* const user = use.user;
            bool path_ambiguous = ambiguous;
            // Operand 0 is the address. A constant that arrives as the stored data of a write says
            // nothing about the region written and sets no tag.
            if (IsLdsAccess(*user) && use.operand == 0) {
                ASSERT_MSG(!ambiguous, "LDS instruction {} accesses ambiguous attribute type",
                           fmt::ptr(user));
                // Several constants of one region may be terms of the same
                // address: the tag keeps the region once, and two regions
                // together leave a tag of no region.
                user->SetFlags<u32>(user->Flags<u32>() |
                                    (static_cast<u32>(region) << kRegionShift));
                // The walk ends at the access, so a value loaded from LDS does not carry the
                // region on into addresses computed from it.
                continue;
            }
            if (user->IsPhi()) {
                const auto [it, inserted] =
                    phis.try_emplace(user, PhiArrival{generation, use.operand});
                if (!inserted) {
                    // A second arrival within the same walk is skipped, which is also what ends
                    // the recursion around a loop.
                    if (it->second.generation == generation) {
                        continue;
                    }
                    // Two constants entering a phi by different operands mean the address may
                    // belong to either region depending on control flow. Ambiguity is passed down
                    // the recursion and trips the assertion if an LDS address is reached.
                    path_ambiguous |= it->second.operand != use.operand;
                    // The record moves on to the present walk, so the next one is compared with
                    // this operand.
                    it->second = PhiArrival{generation, use.operand};
                }
            } else if (!visited[ambiguous ? 1 : 0].insert(user).second) {
                // Clear and ambiguous paths have separate sets: an instruction already passed on a
                // clear path must be walked again when an ambiguous one arrives, or the accesses
                // behind it would escape the assertion.
                continue;
            }
            WalkUsersOfTessConstantHelper(user, region, path_ambiguous);
        }
    }

    std::unordered_map<Inst*, PhiArrival> phis;
    // Per walk: the instructions passed on a clear and on an ambiguous path.
    std::array<std::unordered_set<Inst*>, 2> visited;
    // Number of the current walk; entries in phis with another number stem from earlier walks.
    u32 generation = 0;
};

// Works in four steps whose order matters: locate and read the constant buffer, tag accesses and
// fold constant reads, replace the hull's invocation bit fields, then propagate constants. The
// fields written to runtime_info here are what the later transforms take their strides from.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info) {
    Info& info = program.info;
    const bool hull = IsHull(info);
    TessellationDataConstantBuffer constants{};
    bool read = false;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (!IsLdsAccess(inst)) {
                continue;
            }
            Inst* const address = inst.Arg(0).TryInst();
            // An immediate address has no producing instructions to search, so it cannot help to
            // locate the descriptor.
            if (address == nullptr) {
                continue;
            }
            const Inst* const found = FindConstantRead(address);
            if (found == nullptr) {
                continue;
            }
            const std::optional<TessSharpLocation> location = FindTessConstantSharp(found);
            if (!location) {
                UNREACHABLE_MSG("Failed to match tess constant sharp");
            }
            // A non-negative index stands for a location already recorded. Further finds must
            // agree with it, since a single set of strides is kept for the whole program.
            if (info.tess_consts_index >= 0) {
                ASSERT_MSG(info.tess_consts_table == location->base &&
                               info.tess_consts_index == location->offset,
                           "TessConstants V# is ambiguous");
            }
            info.tess_consts_table = location->base;
            info.tess_consts_index = location->offset;
            // The location is stored in info before this call, which is given no location of its
            // own. The buffer is read once, however many blocks lead to it.
            if (!read) {
                info.ReadTessConstantBuffer(constants);
                read = true;
            }
            if (hull) {
                SwTessControlRuntimeInfo& fields = runtime_info.sw_info.tess_control;
                fields.output_cp_stride = constants.hs_cp_stride;
                fields.input_cp_stride = constants.ls_stride;
                fields.output_base = constants.hs_output_base;
            } else {
                // A domain stage reads control points the hull has output, so the output stride is
                // all it needs.
                runtime_info.sw_info.tess_eval.output_cp_stride = constants.hs_cp_stride;
            }
            // One resolved access per block is enough; the remaining blocks are still searched,
            // which checks that their descriptors agree.
            break;
        }
    }
    ASSERT_MSG(read, "No tessellation constant buffer found");

    // One walker serves all constant reads, because ambiguity at a phi shows up only when separate
    // walks are compared.
    TessConstantUseWalker walker;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::ReadConstBuffer) {
                continue;
            }
            const std::optional<TessSharpLocation> location = FindTessConstantSharp(&inst);
            // Reads through any other descriptor are ordinary constant buffer reads and stay.
            if (!location || location->base != info.tess_consts_table ||
                location->offset != info.tess_consts_index) {
                continue;
            }
            const IR::Value index = inst.Arg(1);
            ASSERT_MSG(index.IsImmediate(), "Tessellation constant read with dynamic index");
            const u32 dword = index.U32();
            if (dword >= 9) {
                UNREACHABLE_MSG("Read past end of TessConstantsBuffer");
            }
            // Strides are replaced by their values, while region bases turn into a tag plus 0.
            // Dwords 4, 6, 7 and 8 keep their reads.
            switch (dword) {
            case 0:
                // The input stride means nothing to a domain stage; one that
                // loads it with its neighbours into a register it never
                // reads is fine.
                ASSERT_MSG(hull || OnlyKeptInRegisters(inst),
                           "Input control-point stride read by a domain stage");
                inst.ReplaceUsesWith(IR::Value{ConstantDword(constants, 0)});
                break;
            case 1:
                inst.ReplaceUsesWith(IR::Value{ConstantDword(constants, 1)});
                break;
            case 2:
            case 3:
                // Tagging has to come before the replacement: the walk follows the uses of this
                // read, and ReplaceUsesWith takes them away.
                walker.MarkTessAttributeUsers(&inst, AttributeRegion::OutputCP);
                // With a base of 0 the address counts from the start of its region: base + 64 *
                // point + 16 becomes 64 * point + 16, which can be divided by the stride to find
                // the control point.
                inst.ReplaceUsesWith(IR::Value{0u});
                break;
            case 5:
                walker.MarkTessAttributeUsers(&inst, AttributeRegion::PatchConst);
                inst.ReplaceUsesWith(IR::Value{0u});
                break;
            default:
                break;
            }
        }
    }

    if (hull) {
        // Evaluated here because the strides and the output base have been stored by now.
        const bool passthrough = IsPassthroughHull(runtime_info);
        for (IR::Block* const block : program.blocks) {
            for (Inst& inst : block->Instructions()) {
                // Just two fields of the packed value are replaced: bits 0 to 7 and bits 8 to 12.
                // Extractions with another offset or width are left alone.
                if (inst.GetOpcode() != Opcode::BitFieldUExtract ||
                    !IsAttribute(inst.Arg(0), IR::Attribute::PackedHullInvocationInfo)) {
                    continue;
                }
                if (IsImmediateU32(inst.Arg(1), 0) && IsImmediateU32(inst.Arg(2), 8)) {
                    // The patch within the group: each Vulkan invocation
                    // group works on one patch.
                    inst.ReplaceUsesWith(IR::Value{0u});
                } else if (IsImmediateU32(inst.Arg(1), 8) && IsImmediateU32(inst.Arg(2), 5)) {
                    // A pass-through hull has a single output control point, so its index within
                    // the patch is 0.
                    if (passthrough) {
                        inst.ReplaceUsesWith(IR::Value{0u});
                    } else {
                        IR::IREmitter ir{inst};
                        inst.ReplaceUsesWith(ir.GetAttributeU32(IR::Attribute::InvocationId));
                    }
                }
            }
        }
    }
    // Folds the zeros and strides just inserted into the address arithmetic. The transforms depend
    // on it: PatchAddress asserts an immediate address, and IsDivisibleByStride looks for the
    // stride as an immediate.
    ConstantPropagationPass(program.post_order_blocks);
}

// ---------------------------------------------------------------------------
// Control-point addresses

bool IsDivisibleByStride(const IR::Value& value, u32 stride) {
    // An immediate counts when it equals the stride, not when it is a larger multiple: with a
    // stride of 64, 64 is recognised and 128 is not. A miss costs nothing but the simplification,
    // as the term then stays in the sum.
    if (value.IsImmediate()) {
        return IsImmediateU32(value, stride);
    }
    const Inst* const inst = value.TryInst();
    if (inst == nullptr) {
        return false;
    }
    switch (inst->GetOpcode()) {
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract:
        // Looks through an extraction of the low 24 bits, the form in which operands of a 24-bit
        // multiplication appear.
        return IsImmediateU32(inst->Arg(1), 0) && IsImmediateU32(inst->Arg(2), 24) &&
               IsDivisibleByStride(inst->Arg(0), stride);
    case Opcode::IMul32:
        // One factor that is a multiple of the stride makes the product one as well.
        return IsDivisibleByStride(inst->Arg(0), stride) ||
               IsDivisibleByStride(inst->Arg(1), stride);
    default:
        return false;
    }
}

namespace {

// Flattens nested additions into their terms, so a + (b + c) yields a, b and c, and a multiple of
// the stride is found however deep it sits.
void CollectAddends(const IR::Value& value, std::vector<IR::Value>& addends) {
    const Inst* const inst = value.TryInst();
    if (inst != nullptr && inst->GetOpcode() == Opcode::IAdd32) {
        CollectAddends(inst->Arg(0), addends);
        CollectAddends(inst->Arg(1), addends);
        return;
    }
    addends.push_back(value);
}

} // Anonymous namespace

// Drops terms that are multiples of the stride. The result equals the address modulo the stride
// but not the address itself, so it is fit for computing an offset and not a control point index.
// With a stride of 64, point * 64 + 20 becomes 20.
IR::U32 TryOptimizeAddressModulo(const IR::U32& address, u32 stride, IR::IREmitter& ir) {
    std::vector<IR::Value> addends;
    CollectAddends(address, addends);
    bool divisible = false;
    std::vector<IR::Value> rest;
    for (const IR::Value& addend : addends) {
        if (IsDivisibleByStride(addend, stride)) {
            divisible = true;
        } else {
            rest.push_back(addend);
        }
    }
    if (!divisible) {
        // Returning early avoids rebuilding an identical sum out of new instructions.
        return address;
    }
    // Starting from 0 gives a valid value even when every term was dropped, as for the first
    // attribute of a control point.
    IR::U32 sum = ir.Imm32(0u);
    for (const IR::Value& addend : rest) {
        sum = IR::U32{ir.IAdd(sum, IR::U32{addend})};
    }
    return sum;
}

namespace {

IR::U32 DwordAddress(IR::IREmitter& ir, const IR::U32& address, u32 dword) {
    if (dword == 0) {
        return address;
    }
    return IR::U32{ir.IAdd(address, ir.Imm32(4 * dword))};
}

// The byte offset within a control point, 0 .. stride - 1.
IR::U32 OffsetInControlPoint(IR::IREmitter& ir, const IR::U32& address, u32 stride) {
    // The remainder is still needed after the reduction, because the terms left over may exceed
    // the stride: 40 with a stride of 32 is offset 8.
    const IR::U32 reduced = TryOptimizeAddressModulo(address, stride, ir);
    return ir.IMod(reduced, ir.Imm32(stride));
}

} // Anonymous namespace

// Splits a byte address into control point, attribute and component, with 16 bytes to an attribute
// and 4 to a component. Address 148 with a stride of 64 is control point 2, offset 20, hence
// attribute 1, component 1.
IR::F32 ReadTessControlPointAttribute(IR::U32 address, u32 stride, IR::IREmitter& ir, u32 dword,
                                      bool output) {
    ASSERT_MSG(stride != 0, "Control-point access with a stride of 0");
    // The dword is added before the division, so the upper half of a 64-bit load can move on to
    // the next attribute or control point.
    address = DwordAddress(ir, address, dword);
    const IR::U32 control_point = ir.IDiv(address, ir.Imm32(stride));
    const IR::U32 offset = OffsetInControlPoint(ir, address, stride);
    const IR::U32 attribute = IR::U32{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
    const IR::U32 component = IR::U32{
        ir.ShiftRightLogical(IR::U32{ir.BitwiseAnd(offset, ir.Imm32(15u))}, ir.Imm32(2u))};
    // The flag separates a hull reading back its outputs from a stage reading its inputs.
    return output ? ir.ReadTcsGenericOuputAttribute(control_point, attribute, component)
                  : ir.GetTessGenericAttribute(control_point, attribute, component);
}

namespace {

// Patch constants are numbered by dword from Component0 on, so this relies on those enumerators
// being consecutive.
IR::Patch GenericPatch(u32 dword) {
    return static_cast<IR::Patch>(static_cast<u64>(IR::Patch::Component0) + dword);
}

// Patch slots are chosen while compiling, so the address must have been folded to an immediate by
// the constant propagation that ends TessellationPreprocess.
u32 PatchAddress(const Inst& inst) {
    const IR::Value address = inst.Arg(0);
    ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}", IR::NameOf(inst.GetOpcode()));
    return address.U32();
}

// Replaces an LDS load by dwords read with `read`, packed for a 64-bit load.
template <typename ReadDword>
void ReplaceLoad(Inst& inst, ReadDword&& read) {
    // New instructions go in at the load itself, so the replacement is defined wherever the loaded
    // value was used.
    IR::IREmitter ir{inst};
    if (inst.GetOpcode() == Opcode::LoadSharedU32) {
        inst.ReplaceUsesWith(ir.BitCast<IR::U32, IR::F32>(read(ir, 0u)));
        return;
    }
    const IR::U32 low = ir.BitCast<IR::U32, IR::F32>(read(ir, 0u));
    const IR::U32 high = ir.BitCast<IR::U32, IR::F32>(read(ir, 1u));
    // The low dword comes first, matching the byte order of the 64-bit value that the users
    // expect.
    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
}

IR::Patch FactorSlot(u32 factor, u32 domain) {
    using IR::Patch;
    switch (domain) {
    case 2: // quad
        ASSERT_MSG(factor <= 5, "Quad tessellation factor {}", factor);
        return static_cast<Patch>(factor);
    case 1: // triangle
        ASSERT_MSG(factor <= 3, "Triangle tessellation factor {}", factor);
        // A triangle has three outer factors and one inner, so factor 3 must skip the fourth outer
        // slot that a quad would use.
        return factor == 3 ? Patch::TessellationLodInteriorU : static_cast<Patch>(factor);
    case 0: // isoline
        ASSERT_MSG(factor <= 1, "Isoline tessellation factor {}", factor);
        return static_cast<Patch>(factor);
    default:
        UNREACHABLE_MSG("Tessellation domain {}", domain);
    }
}

// A result of 0 tells HullShaderTransform that the instruction is no buffer store of whole dwords
// and belongs to the other cases.
u32 StoredDwords(Opcode op) {
    switch (op) {
    case Opcode::StoreBufferU32:
        return 1;
    case Opcode::StoreBufferU32x2:
        return 2;
    case Opcode::StoreBufferU32x3:
        return 3;
    case Opcode::StoreBufferU32x4:
        return 4;
    default:
        return 0;
    }
}

// Called for two or more dwords; a count of 4 takes the default branch.
Opcode CompositeOf(u32 dwords) {
    switch (dwords) {
    case 2:
        return Opcode::CompositeConstructU32x2;
    case 3:
        return Opcode::CompositeConstructU32x3;
    default:
        return Opcode::CompositeConstructU32x4;
    }
}

// A store into the factor buffer becomes tessellation-level writes.
void RewriteFactorStore(Inst& inst, u32 dwords, u32 domain) {
    const Inst* const address = inst.Arg(1).TryInst();
    ASSERT_MSG(address != nullptr && address->GetOpcode() == Opcode::CompositeConstructU32x3,
               "Buffer store without an address composite");
    // The third address component identifies the factor buffer. Stores with another base are
    // ordinary buffer writes and remain.
    if (!IsAttribute(address->Arg(2), IR::Attribute::TessFactorsBufferBase)) {
        return;
    }
    ASSERT_MSG(IsImmediateU32(address->Arg(0), 0) && address->Arg(1).IsImmediate(),
               "unhandled pattern in tess factor store");
    // Adds the instruction's own offset to the address offset and converts bytes to a factor
    // index: 8 + 4 = 12 bytes is factor 3, the inner level of a triangle.
    const u32 first =
        (inst.Flags<IR::BufferInstInfo>().offset + address->Arg(1).U32()) >> 2;
    const IR::Value data = inst.Arg(2);
    std::vector<IR::Value> values{data};
    if (dwords > 1) {
        const Inst* const composite = data.TryInst();
        ASSERT_MSG(composite != nullptr && composite->GetOpcode() == CompositeOf(dwords),
                   "Tessellation factors stored from a {}-dword value without its composite",
                   dwords);
        values.clear();
        for (u32 i = 0; i < dwords; ++i) {
            values.push_back(composite->Arg(i));
        }
    }
    IR::IREmitter ir{inst};
    // Consecutive dwords fill consecutive factors, so a two-dword store starting at factor 2 sets
    // factors 2 and 3, with the slots chosen by domain.
    for (u32 i = 0; i < dwords; ++i) {
        ir.SetPatch(FactorSlot(first + i, domain), TessAsF32(ir, values[i]));
    }
    // The store goes away last, after its address and data operands have been read.
    inst.Invalidate();
}

// LDS write data as F32 dwords.
std::vector<IR::F32> WrittenDwords(IR::IREmitter& ir, const Inst& inst) {
    if (inst.GetOpcode() == Opcode::WriteSharedU32) {
        return {TessAsF32(ir, inst.Arg(1))};
    }
    // Half 0 belongs to the address itself and half 1 to the dword 4 bytes further on, the order
    // in which RewriteHullWrite numbers them.
    const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
    return {TessAsF32(ir, ir.CompositeExtract(halves, 0)), TessAsF32(ir, ir.CompositeExtract(halves, 1))};
}

void RewriteHullWrite(Inst& inst, AttributeRegion region, const RuntimeInfo& runtime_info) {
    IR::IREmitter ir{inst};
    const std::vector<IR::F32> values = WrittenDwords(ir, inst);
    switch (region) {
    case AttributeRegion::OutputCP: {
        // An invocation writes its own control point: only the offset
        // within it matters.
        const u32 stride = runtime_info.sw_info.tess_control.output_cp_stride;
        ASSERT_MSG(stride != 0, "Control-point access with a stride of 0");
        const IR::U32 address{inst.Arg(0)};
        for (u32 d = 0; d < values.size(); ++d) {
            const IR::U32 offset = OffsetInControlPoint(ir, DwordAddress(ir, address, d), stride);
            const IR::U32 attribute = IR::U32{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
            const IR::U32 component = IR::U32{
                ir.ShiftRightLogical(IR::U32{ir.BitwiseAnd(offset, ir.Imm32(15u))}, ir.Imm32(2u))};
            ir.SetTcsGenericAttribute(values[d], attribute, component);
        }
        break;
    }
    case AttributeRegion::PatchConst: {
        const u32 address = PatchAddress(inst);
        for (u32 d = 0; d < values.size(); ++d) {
            // Address 16 is patch dword 4, so a 64-bit write there sets components 4 and 5.
            ir.SetPatch(GenericPatch(address / 4 + d), values[d]);
        }
        break;
    }
    default:
        ASSERT_MSG(false, "Hull shader write of its input control points");
    }
    inst.Invalidate();
}

} // Anonymous namespace

// Needs the tags and strides left by TessellationPreprocess. Buffer stores are tried as factor
// writes, LDS loads become attribute reads and LDS writes become output or patch writes.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    const SwTessControlRuntimeInfo& hull = runtime_info.sw_info.tess_control;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (const u32 dwords = StoredDwords(op); dwords != 0) {
                RewriteFactorStore(inst, dwords, hull.domain);
                continue;
            }
            if (IsLdsLoad(inst)) {
                const AttributeRegion region = GetAttributeRegionKind(&inst, info, runtime_info);
                ASSERT_MSG(region != AttributeRegion::PatchConst,
                           "Unhandled read of patchconst attribute in hull shader");
                const bool output = region == AttributeRegion::OutputCP;
                // Input and output control points may differ in size, so the region decides which
                // stride splits the address.
                const u32 stride = output ? hull.output_cp_stride : hull.input_cp_stride;
                const IR::U32 address{inst.Arg(0)};
                ReplaceLoad(inst, [&](IR::IREmitter& ir, u32 dword) {
                    return ReadTessControlPointAttribute(address, stride, ir, dword, output);
                });
                // Leaving here matters, because IsLdsAccess accepts loads too and would send this
                // one to RewriteHullWrite.
                continue;
            }
            if (IsLdsAccess(inst)) {
                RewriteHullWrite(inst, GetAttributeRegionKind(&inst, info, runtime_info),
                                 runtime_info);
            }
        }
    }
    if (!IsPassthroughHull(runtime_info)) {
        return;
    }
    // A pass-through hull outputs its input control points unchanged.
    IR::Block& first = *program.blocks.front();
    IR::IREmitter ir{first, AfterPrologue(program)};
    // Rounds up so that a partly filled last attribute is copied too: a stride of 40 gives (40 +
    // 15) / 16 = 3 attributes.
    const u32 attributes = (hull.input_cp_stride + 15) / 16;
    for (u32 attribute = 0; attribute < attributes; ++attribute) {
        for (u32 comp = 0; comp < 4; ++comp) {
            // The invocation id picks the input control point, so invocation n passes on point n.
            const IR::F32 value =
                ir.GetTessGenericAttribute(ir.GetAttributeU32(IR::Attribute::InvocationId),
                                           ir.Imm32(attribute), ir.Imm32(comp));
            ir.SetTcsGenericAttribute(value, ir.Imm32(attribute), ir.Imm32(comp));
        }
    }
}

// Handles loads alone and leaves buffer stores as they are. The stride must already have been
// stored by TessellationPreprocess.
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info) {
    const Info& info = program.info;
    const u32 stride = runtime_info.sw_info.tess_eval.output_cp_stride;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (!IsLdsLoad(inst)) {
                continue;
            }
            switch (GetAttributeRegionKind(&inst, info, runtime_info)) {
            case AttributeRegion::OutputCP: {
                const IR::U32 address{inst.Arg(0)};
                ReplaceLoad(inst, [&](IR::IREmitter& ir, u32 dword) {
                    // The hull's output control points are this stage's inputs, hence false for
                    // the output flag although the region is OutputCP.
                    return ReadTessControlPointAttribute(address, stride, ir, dword, false);
                });
                break;
            }
            case AttributeRegion::PatchConst: {
                const u32 address = PatchAddress(inst);
                ReplaceLoad(inst, [&](IR::IREmitter& ir, u32 dword) {
                    return ir.GetPatch(GenericPatch(address / 4 + dword));
                });
                break;
            }
            default:
                ASSERT_MSG(false, "Domain shader read of input control points");
            }
        }
    }
}

} // namespace Shader::Optimization
