// Flattens the shader's resource-table pointer chains into one buffer and
// plans the native walker that fills it from guest memory.

#include <array>
#include <filesystem>
#include <list>
#include <span>
#include <string>
#include <map>
#include <optional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/io_file.h"
#include "common/singleton.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt_gvn_table.h"
#include "shader_recompiler/ir/passes/srt_walk_plan.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/stage.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

// First slot given to a walked load, and also the number of user-data dwords the walker can read,
// registers 0 to 15. Since assignment starts above 0, slot 0 can stand for a load without a slot.
constexpr u16 kFirstWalkerSlot = 16;
constexpr u32 kSharpSourceBit = 24;

// Accepts the producers that may form a table address: a user-data register or a dword read from
// constant memory.
bool IsConstMemorySource(const IR::Inst* inst) {
    switch (inst->GetOpcode()) {
    case Opcode::GetUserData:
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
        return true;
    default:
        return false;
    }
}


// A ReadConstBuffer with this flag is collected as a load in its own right; one without it is
// collected when the offset of another load depends on it.
bool IsSharpSource(const IR::Inst* inst) {
    return ((inst->Flags<u64>() >> kSharpSourceBit) & 1) != 0;
}

} // namespace

// The slot lives in the instruction's flags, in bits 0 to 15 for ReadConst and bits 48 to 63 for
// ReadConstBuffer. The old field is cleared first, so a slot can be set again and the other flags
// survive: slot 0x12 on a ReadConstBuffer with flags 0x1000000 gives 0x0012000001000000.
void SetFlatbufOffset(IR::Inst* inst, u16 slot) {
    const u64 flags = inst->Flags<u64>();
    switch (inst->GetOpcode()) {
    case Opcode::ReadConst:
        inst->SetFlags<u64>((flags & ~u64{0xFFFF}) | slot);
        return;
    case Opcode::ReadConstBuffer:
        inst->SetFlags<u64>((flags & ~(u64{0xFFFF} << 48)) | (u64{slot} << 48));
        return;
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

// Has to read the same bits that SetFlatbufOffset writes.
u16 GetFlatbufOffset(const IR::Inst* inst) {
    const u64 flags = inst->Flags<u64>();
    switch (inst->GetOpcode()) {
    case Opcode::ReadConst:
        return static_cast<u16>(flags & 0xFFFF);
    case Opcode::ReadConstBuffer:
        return static_cast<u16>(flags >> 48);
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

namespace {

// State shared by collecting and planning: gvn decides which instructions are equal, pointer_uses
// holds the loads that go through a pointer, and roots the pointers that start in user data. The
// use lists keep the address of positions, so a PassInfo must stay where it is once UsesOf has
// been called.
struct PassInfo {
    // Strict order of load offsets: immediates by value before instructions;
    // instructions by position in their block, blocks by identity.
    struct PointerListCompare {
        const std::unordered_map<const IR::Inst*, u32>* positions;
        bool operator()(const IR::Value& a, const IR::Value& b) const {
            if (a.IsImmediate() || b.IsImmediate()) {
                if (a.IsImmediate() && b.IsImmediate()) {
                    return a.U32() < b.U32();
                }
                return a.IsImmediate();
            }
            const IR::Inst* x = a.Inst();
            const IR::Inst* y = b.Inst();
            if (x->GetParent() != y->GetParent()) {
                return std::less<const IR::Block*>{}(x->GetParent(), y->GetParent());
            }
            // Throws for an instruction without a position, so positions must be complete before
            // the use lists are filled.
            return positions->at(x) < positions->at(y);
        }
    };
    using UseList = std::map<IR::Value, IR::Inst*, PointerListCompare>;

    // Creates an empty list on first use; a test for existence has to ask pointer_uses instead.
    UseList& UsesOf(IR::Inst* pointer) {
        return pointer_uses.try_emplace(pointer, PointerListCompare{&positions}).first->second;
    }
    // The first instruction asked for with a value number stands for the later ones that share it,
    // so the order of calls decides which one that is.
    IR::Inst* Representative(IR::Inst* inst) {
        return representatives.try_emplace(gvn.GetValueNumber(IR::Value{inst}), inst).first->second;
    }

    SrtGvnTable gvn;
    std::unordered_map<const IR::Inst*, u32> positions;
    std::unordered_map<IR::Inst*, UseList> pointer_uses;
    std::map<u32, IR::Inst*> roots;
    std::unordered_map<u32, IR::Inst*> representatives;
    u16 next_slot = kFirstWalkerSlot;
    u64 program_hash = 0;
};

// Builds the walker's plan in the order the walker runs: a table's loads
// take the next flattened slots, then the tables they point at are walked.
class PlanBuilder {
public:
    explicit PlanBuilder(PassInfo& pass) : pass{pass} {}

    // Fills `table` with the loads through `pointer` and the tables below.
    void Walk(IR::Inst* pointer, SrtTable& table);

private:
    // Needs a value that is an instruction; Operand also takes immediates.
    std::optional<SrtExpr> Offset(const IR::Value& value);
    std::optional<SrtExpr> Operand(const IR::Value& value) {
        if (value.IsImmediate()) {
            return SrtExpr{.kind = SrtExpr::Kind::Imm, .value = value.U32()};
        }
        return Offset(value);
    }
    std::optional<SrtExpr> Node(SrtExpr::Kind kind, const IR::Inst* inst, std::size_t args);
    // An empty result keeps the load out of the table. An immediate of 0x20000000 or more is
    // dropped without a log entry.
    std::optional<SrtExpr> TableOffset(const IR::Value& offset) {
        if (offset.IsImmediate() && offset.U32() >= 0x20000000) {
            return std::nullopt;
        }
        std::optional<SrtExpr> expr = Operand(offset);
        if (!expr) {
            LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker (shader {:#x})",
                      pass.program_hash);
        }
        return expr;
    }

    PassInfo& pass;
};

// Works in two rounds: the loads of this table take consecutive slots first, then the tables below
// are walked. If the first table has two loads and the first of them points at a table with one
// load, they take slots 16 and 17 and the lower one 18. A load whose offset cannot be expressed
// gets no slot, and a table behind it is not walked through it. The local vector matches
// table.loads index by index, so both must grow together.
void PlanBuilder::Walk(IR::Inst* pointer, SrtTable& table) {
    std::vector<IR::Inst*> loads;
    for (const auto& [load_offset, load] : pass.UsesOf(pointer)) {
        std::optional<SrtExpr> offset = TableOffset(load_offset);
        if (!offset) {
            continue;
        }
        table.loads.push_back(SrtLoad{.offset = std::move(*offset)});
        loads.push_back(load);
        SetFlatbufOffset(load, pass.next_slot);
        ++pass.next_slot;
    }
    // The qword at a load's offset is the address of the table it names.
    for (std::size_t i = 0; i < loads.size(); ++i) {
        if (pass.pointer_uses.contains(loads[i])) {
            table.loads[i].table = std::make_unique<SrtTable>();
            Walk(loads[i], *table.loads[i].table);
        }
    }
}

// Operands keep their order, which matters for subtraction and shifts; one that cannot be
// expressed fails the whole node.
std::optional<SrtExpr> PlanBuilder::Node(SrtExpr::Kind kind, const IR::Inst* inst,
                                         std::size_t args) {
    SrtExpr expr{.kind = kind};
    for (std::size_t i = 0; i < args; ++i) {
        std::optional<SrtExpr> arg = Operand(inst->Arg(i));
        if (!arg) {
            return std::nullopt;
        }
        expr.args.push_back(std::move(*arg));
    }
    return expr;
}

// Turns an offset computation into an expression tree, recursing through Node and Operand down to
// immediates, user data and flattened slots. With register 3 as x, (x << 2) + 8 becomes
// Add(ShiftLeft(UserData 3, Imm 2), Imm 8).
std::optional<SrtExpr> PlanBuilder::Offset(const IR::Value& value) {
    using Kind = SrtExpr::Kind;
    IR::Inst* const inst = value.Inst();
    switch (inst->GetOpcode()) {
    case Opcode::GetUserData: {
        const u32 reg = static_cast<u32>(inst->Arg(0).ScalarReg());
        if (reg >= kFirstWalkerSlot) {
            return std::nullopt;
        }
        return SrtExpr{.kind = Kind::UserData, .value = reg};
    }
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer: {
        // The walker can read back a slot only after filling it, so the load must have been placed
        // earlier in the walk. Otherwise its slot is still 0 and the offset fails.
        const u16 slot = GetFlatbufOffset(pass.Representative(inst));
        if (slot == 0) {
            return std::nullopt;
        }
        return SrtExpr{.kind = Kind::Slot, .value = slot};
    }
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::UMin32:
    case Opcode::UMax32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32: {
        static const std::unordered_map<Opcode, Kind> kinds{
            {Opcode::IAdd32, Kind::Add},
            {Opcode::ISub32, Kind::Sub},
            {Opcode::IMul32, Kind::Mul},
            {Opcode::BitwiseAnd32, Kind::And},
            {Opcode::BitwiseOr32, Kind::Or},
            {Opcode::BitwiseXor32, Kind::Xor},
            {Opcode::UMin32, Kind::UMin},
            {Opcode::UMax32, Kind::UMax},
            {Opcode::ShiftLeftLogical32, Kind::ShiftLeft},
            {Opcode::ShiftRightLogical32, Kind::ShiftRight},
        };
        // Constant propagation folds these operations when both operands are immediate, so it has
        // to run before this pass.
        ASSERT(!inst->Arg(0).IsImmediate() || !inst->Arg(1).IsImmediate());
        return Node(kinds.at(inst->GetOpcode()), inst, 2);
    }
    case Opcode::BitwiseNot32:
        return Node(Kind::Not, inst, 1);
    case Opcode::BitFieldUExtract:
        return Node(Kind::BitFieldUExtract, inst, 3);
    default:
        LOG_ERROR("Render.Recompiler", "Unexpected instruction for offset computation, {}",
                  IR::NameOf(inst->GetOpcode()));
        return std::nullopt;
    }
}

// Folds (lo + addend, hi + carry) into the base (lo, hi) and the dword offset.
void SimplifyReadConstAddressAdd(IR::Inst* read) {
    IR::Inst* const address = read->Arg(0).TryInst();
    if (address == nullptr || address->NumArgs() < 2) {
        return;
    }
    IR::Inst* const lo = address->Arg(0).TryInst();
    IR::Inst* const hi = address->Arg(1).TryInst();
    if (lo == nullptr || hi == nullptr || lo->GetOpcode() != Opcode::IAdd32 ||
        hi->GetOpcode() != Opcode::IAdd32) {
        return;
    }
    IR::Value source;
    IR::Value addend;
    // The base may be either operand of the add; argument 0 wins when both qualify.
    if (const IR::Inst* a = lo->Arg(0).TryInst(); a != nullptr && IsConstMemorySource(a)) {
        source = lo->Arg(0);
        addend = lo->Arg(1);
    } else if (const IR::Inst* b = lo->Arg(1).TryInst(); b != nullptr && IsConstMemorySource(b)) {
        source = lo->Arg(1);
        addend = lo->Arg(0);
    } else {
        return;
    }
    // The high word must add a select between 1 and 0, the shape of a carry. With another addend
    // the pair is not taken for a 64-bit add and the address stays as it is.
    const IR::Inst* carry = hi->Arg(1).TryInst();
    if (carry == nullptr || carry->GetOpcode() != Opcode::SelectU32 ||
        !carry->Arg(1).IsImmediate() || !carry->Arg(2).IsImmediate() ||
        carry->Arg(1).U32() != 1 || carry->Arg(2).U32() != 0) {
        return;
    }
    // The address changes in place, so its users must take the addend into their own offsets at
    // the same time; one left out would read from the wrong place. When a later ReadConst brings
    // the same address here again, its low word is no longer an add and nothing is added twice.
    address->SetArg(0, source);
    address->SetArg(1, hi->Arg(0));
    const std::list<IR::Use> uses = address->Uses();
    for (const IR::Use& use : uses) {
        IR::Inst* const user = use.user;
        ASSERT(user->GetOpcode() == Opcode::ReadConst && use.operand == 0);
        IR::IREmitter ir{*user};
        const IR::Value offset = user->Arg(1);
        // The addend counts bytes and the offset dwords, hence the shift by 2: offset 3 with
        // addend 32 becomes 3 + 8 = 11.
        if (!addend.IsImmediate()) {
            user->SetArg(1, ir.IAdd(IR::U32{offset}, ir.ShiftRightLogical(IR::U32{addend},
                                                                           ir.Imm32(2u))));
        } else if (!offset.IsImmediate()) {
            user->SetArg(1, ir.IAdd(IR::U32{offset}, ir.Imm32(addend.U32() >> 2)));
        } else {
            user->SetArg(1, ir.Imm32(offset.U32() + (addend.U32() >> 2)));
        }
    }
}

// Records the load together with the unflagged buffer reads its offset depends on, because the
// walker needs their values to compute that offset. Other reads met on the way are not added, as
// the pass collects them in its own scan. The seen set is shared between calls: a buffer read that
// feeds two offsets is added once, and a cycle ends.
void CollectLoad(IR::Inst* load, std::vector<IR::Inst*>& loads,
                 std::unordered_set<IR::Inst*>& seen) {
    loads.push_back(load);
    std::queue<IR::Inst*> work;
    const auto walk_offset = [&](const IR::Value& offset) {
        if (IR::Inst* inst = offset.TryInst(); inst != nullptr && seen.insert(inst).second) {
            work.push(inst);
        }
    };
    walk_offset(load->Arg(1));
    while (!work.empty()) {
        IR::Inst* const inst = work.front();
        work.pop();
        if (IsSrtOffsetOperation(inst->GetOpcode())) {
            for (size_t i = 0; i < inst->NumArgs(); ++i) {
                walk_offset(inst->Arg(i));
            }
        } else if (inst->GetOpcode() == Opcode::ReadConstBuffer && !IsSharpSource(inst)) {
            loads.push_back(inst);
            walk_offset(inst->Arg(1));
        }
    }
}

// One line of disassembly per walker instruction, at its run-time address.
void DumpWalker(const Info& info) {
    const std::filesystem::path folder = IR::ShaderDumpFolder();
    if (folder.empty()) {
        return;
    }
    const auto* code = reinterpret_cast<const u8*>(info.srt_state.walker_func);
    const u64 size = info.srt_state.walker_code_size;
    auto& decoder = *Common::Singleton<Common::DecoderImpl>::Instance();
    std::string text;
    for (u64 offset = 0; offset < size;) {
        ZydisDecodedInstruction inst;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops;
        // An x86 instruction has at most 15 bytes; the minimum also keeps the decoder within the
        // code.
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, ops.data(), code + offset,
                                                    std::min<u64>(size - offset, 15)))) {
            break;
        }
        text += decoder.disassembleInst(inst, ops.data(), reinterpret_cast<u64>(code + offset));
        text += '\n';
        offset += inst.length;
    }
    const std::string name =
        fmt::format("{}_{:#018x}.srtprogram.txt", NameOf(info.hw_stage), info.program_hash);
    const Common::FS::IOFile file{folder / name, Common::FS::FileAccessMode::Create,
                                  Common::FS::FileType::TextFile};
    if (file.IsOpen()) {
        file.WriteSpan(std::span<const char>{text.data(), text.size()});
    }
}

// The steps depend on each other: Walk assigns the slots and fills the plan, GenerateSrtWalker
// makes the code from it, and DumpWalker reads that code. The map orders the roots by register, so
// tables named by lower registers get their slots first.
void GenerateSrtProgram(Info& info, PassInfo& pass) {
    ASSERT(info.srt_state.flat_dwords == kFirstWalkerSlot);
    pass.next_slot = kFirstWalkerSlot;
    SrtWalkPlan plan;
    PlanBuilder builder{pass};
    for (const auto& [reg, root] : pass.roots) {
        // A table address is a dword pair inside the user data.
        if (reg + 1 >= kFirstWalkerSlot) {
            continue;
        }
        SrtRoot& entry = plan.roots.emplace_back(SrtRoot{.user_data = reg});
        builder.Walk(root, entry.table);
    }
    GenerateSrtWalker(plan, info.srt_state);
    // Plan and generated code must agree on the slot count, or instructions would read slots that
    // hold something else.
    ASSERT(info.srt_state.flat_dwords == pass.next_slot);
    info.srt_walk_plan = EncodeSrtWalkPlan(plan);
    DumpWalker(info);
}

} // namespace

// Collects the loads, groups them under the pointers they go through, lets the walker plan assign
// slots and finally copies the slots to equal loads. Without a root in user data no walker is
// generated, but the last two steps still run.
void FlattenExtendedUserdataPass(IR::Program& program) {
    Info& info = program.info;
    PassInfo pass;
    pass.program_hash = info.program_hash;
    std::vector<IR::Inst*> loads;
    std::unordered_set<IR::Inst*> seen;
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        u32 position = 0;
        for (IR::Inst& inst : **it) {
            pass.positions[&inst] = position++;
        }
    }
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        for (IR::Inst& inst : **it) {
            if (inst.GetOpcode() == Opcode::ReadConst) {
                // Has to come before CollectLoad, which follows the offset that this call may
                // rewrite.
                SimplifyReadConstAddressAdd(&inst);
                CollectLoad(&inst, loads, seen);
            } else if (inst.GetOpcode() == Opcode::ReadConstBuffer && IsSharpSource(&inst)) {
                CollectLoad(&inst, loads, seen);
            }
        }
    }
    // Instructions the simplification inserted get their positions too.
    for (IR::Block* block : program.post_order_blocks) {
        u32 position = 0;
        for (IR::Inst& inst : *block) {
            pass.positions[&inst] = position++;
        }
    }
    for (IR::Inst* load : loads) {
        // Equal loads are planned once; the duplicates get their slot in the last loop.
        if (pass.Representative(load) != load) {
            continue;
        }
        IR::Inst* const address = load->Arg(0).TryInst();
        if (address == nullptr || address->NumArgs() < 2) {
            continue;
        }
        IR::Inst* const lo = address->Arg(0).TryInst();
        IR::Inst* const hi = address->Arg(1).TryInst();
        if (lo != nullptr && lo->GetOpcode() == Opcode::ReadFirstLane) {
            continue;
        }
        if (lo == nullptr || hi == nullptr || !IsConstMemorySource(lo) || !IsConstMemorySource(hi)) {
            continue;
        }
        // The low half identifies the pointer, and its representative is the key, so loads through
        // equal pointers share one list. A pointer from user data opens a root; one that was
        // itself loaded is reached when Walk comes to that load.
        IR::Inst* const pointer = pass.Representative(lo);
        pass.UsesOf(pointer).try_emplace(load->Arg(1), load);
        if (pointer->GetOpcode() == Opcode::GetUserData) {
            pass.roots.try_emplace(static_cast<u32>(pointer->Arg(0).ScalarReg()), pointer);
        }
    }
    if (!pass.roots.empty()) {
        GenerateSrtProgram(info, pass);
    }
    // Must follow the planning, which gives slots to representatives alone; RefreshFlatBuf comes
    // after the instructions have their final slots.
    for (IR::Inst* load : loads) {
        SetFlatbufOffset(load, GetFlatbufOffset(pass.Representative(load)));
    }
    info.RefreshFlatBuf();
}

} // namespace Shader::Optimization
