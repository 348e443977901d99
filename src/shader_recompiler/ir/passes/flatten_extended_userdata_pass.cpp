// Flattens the shader's resource-table pointer chains into one buffer and
// generates the native walker that fills it from guest memory.

#include <array>
#include <filesystem>
#include <list>
#include <span>
#include <string>
#include <map>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include <xbyak/xbyak.h>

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
#include "shader_recompiler/ir/passes/srt_walker_code.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/stage.h"

namespace Shader::Optimization {
namespace {

using namespace Xbyak::util;
using IR::Opcode;

constexpr u16 kFirstWalkerSlot = 16;
constexpr u64 kAddressMask = 0xFFFFFFFFFFFFull;
constexpr u32 kSharpSourceBit = 24;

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


bool IsSharpSource(const IR::Inst* inst) {
    return ((inst->Flags<u64>() >> kSharpSourceBit) & 1) != 0;
}

} // namespace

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
            return positions->at(x) < positions->at(y);
        }
    };
    using UseList = std::map<IR::Value, IR::Inst*, PointerListCompare>;

    UseList& UsesOf(IR::Inst* pointer) {
        return pointer_uses.try_emplace(pointer, PointerListCompare{&positions}).first->second;
    }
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

class WalkerEmitter {
public:
    WalkerEmitter(Xbyak::CodeGenerator& gen, PassInfo& pass) : c{gen}, pass{pass} {}

    void VisitPointer(const IR::Value& offset, IR::Inst* pointer);

private:
    bool ComputeOffset(const Xbyak::Reg32& d, const IR::Value& value);
    bool BinaryOp(const Xbyak::Reg32& d, const IR::Inst* inst, auto&& with_imm, auto&& with_stack);
    bool Shift(const Xbyak::Reg32& d, const IR::Inst* inst, bool left);
    bool MinMax(const Xbyak::Reg32& d, const IR::Inst* inst, bool min);
    bool BitFieldUExtract(const Xbyak::Reg32& d, const IR::Inst* inst);
    bool Pushed(bool ok) {
        if (!ok) {
            c.add(rsp, 8);
        }
        return ok;
    }
    // Leaves table + offset*4 addressable as [rdi + r10] for an instruction offset.
    bool ScaledOffset(const IR::Value& offset) {
        if (!ComputeOffset(r10d, offset)) {
            LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker (shader {:#x})",
                      pass.program_hash);
            return false;
        }
        c.shl(r10d, 2);
        c.mov(r10d, r10d);
        return true;
    }

    Xbyak::CodeGenerator& c;
    PassInfo& pass;
};

void WalkerEmitter::VisitPointer(const IR::Value& offset, IR::Inst* pointer) {
    if (pointer->GetOpcode() != Opcode::GetUserData && GetFlatbufOffset(pointer) == 0) {
        return;
    }
    c.push(rdi);
    if (offset.IsImmediate()) {
        c.mov(rdi, c.qword[rdi + offset.U32() * 4]);
    } else if (ScaledOffset(offset)) {
        c.mov(rdi, c.qword[rdi + r10]);
    } else {
        c.pop(rdi);
        return;
    }
    c.mov(r10, kAddressMask);
    c.and_(rdi, r10);
    PassInfo::UseList& uses = pass.UsesOf(pointer);
    for (const auto& [load_offset, load] : uses) {
        if (load_offset.IsImmediate()) {
            c.mov(r10d, c.dword[rdi + load_offset.U32() * 4]);
        } else if (ScaledOffset(load_offset)) {
            c.mov(r10d, c.dword[rdi + r10]);
        } else {
            continue;
        }
        c.mov(c.dword[rsi + pass.next_slot * 4], r10d);
        SetFlatbufOffset(load, pass.next_slot);
        ++pass.next_slot;
    }
    for (const auto& [load_offset, load] : uses) {
        if (pass.pointer_uses.contains(load)) {
            VisitPointer(load_offset, load);
        }
    }
    c.pop(rdi);
}

bool WalkerEmitter::BinaryOp(const Xbyak::Reg32& d, const IR::Inst* inst, auto&& with_imm,
                             auto&& with_stack) {
    const IR::Value a = inst->Arg(0);
    const IR::Value b = inst->Arg(1);
    ASSERT(!a.IsImmediate() || !b.IsImmediate());
    if (a.IsImmediate() || b.IsImmediate()) {
        const bool a_imm = a.IsImmediate();
        if (!ComputeOffset(d, a_imm ? b : a)) {
            return false;
        }
        with_imm(a_imm ? a.U32() : b.U32(), a_imm);
        return true;
    }
    if (!ComputeOffset(d, a)) {
        return false;
    }
    c.push(d.cvt64());
    if (!Pushed(ComputeOffset(d, b))) {
        return false;
    }
    with_stack();
    c.add(rsp, 8);
    return true;
}

bool WalkerEmitter::Shift(const Xbyak::Reg32& d, const IR::Inst* inst, bool left) {
    const IR::Value base = inst->Arg(0);
    const IR::Value count = inst->Arg(1);
    ASSERT(!base.IsImmediate() || !count.IsImmediate());
    const auto shift = [&](const Xbyak::Operand& by) {
        if (left) {
            c.shl(d, by.isREG() ? static_cast<const Xbyak::Reg8&>(by) : cl);
        } else {
            c.shr(d, by.isREG() ? static_cast<const Xbyak::Reg8&>(by) : cl);
        }
    };
    if (count.IsImmediate()) {
        if (!ComputeOffset(d, base)) {
            return false;
        }
        left ? c.shl(d, count.U32() & 31) : c.shr(d, count.U32() & 31);
        return true;
    }
    if (!ComputeOffset(d, count)) {
        return false;
    }
    if (base.IsImmediate()) {
        c.mov(ecx, d);
        c.mov(d, base.U32());
    } else {
        c.push(d.cvt64());
        if (!Pushed(ComputeOffset(d, base))) {
            return false;
        }
        c.pop(rcx);
    }
    shift(cl);
    return true;
}

bool WalkerEmitter::MinMax(const Xbyak::Reg32& d, const IR::Inst* inst, bool min) {
    return BinaryOp(
        d, inst,
        [&](u32 imm, bool) {
            c.mov(ecx, imm);
            c.cmp(d, ecx);
            min ? c.cmova(d, ecx) : c.cmovb(d, ecx);
        },
        [&] {
            c.cmp(d, c.dword[rsp]);
            min ? c.cmova(d, c.dword[rsp]) : c.cmovb(d, c.dword[rsp]);
        });
}

bool WalkerEmitter::BitFieldUExtract(const Xbyak::Reg32& d, const IR::Inst* inst) {
    const IR::Value base = inst->Arg(0);
    const IR::Value offset = inst->Arg(1);
    const IR::Value count = inst->Arg(2);
    if (base.IsImmediate()) {
        c.mov(d, base.U32());
    } else if (!ComputeOffset(d, base)) {
        return false;
    }
    bool on_stack = false;
    if (offset.IsImmediate()) {
        c.shr(d, offset.U32() & 31);
    } else {
        c.push(d.cvt64());
        if (!Pushed(ComputeOffset(d, offset))) {
            return false;
        }
        c.mov(ecx, d);
        c.shr(c.dword[rsp], cl);
        on_stack = true;
    }
    if (count.IsImmediate()) {
        if (on_stack) {
            c.pop(d.cvt64());
        }
        // A count of 32 or more keeps every bit.
        const u32 bits = count.U32();
        c.and_(d, bits >= 32 ? ~u32{0} : (u32{1} << bits) - 1);
        return true;
    }
    if (!on_stack) {
        c.push(d.cvt64());
    }
    if (!Pushed(ComputeOffset(d, count))) {
        return false;
    }
    // The mask is built in 64 bits, so a count of 32 gives all ones in the
    // low half instead of a 32-bit shift's wrap to 0.
    c.mov(ecx, d);
    c.mov(edx, 1);
    c.shl(rdx, cl);
    c.dec(rdx);
    c.and_(c.dword[rsp], edx);
    c.pop(d.cvt64());
    return true;
}

bool WalkerEmitter::ComputeOffset(const Xbyak::Reg32& d, const IR::Value& value) {
    ASSERT(d.getIdx() != ecx.getIdx() && d.getIdx() != edx.getIdx());
    IR::Inst* const inst = value.Inst();
    switch (inst->GetOpcode()) {
    case Opcode::GetUserData:
        c.mov(d, c.dword[rsi + static_cast<u32>(inst->Arg(0).ScalarReg()) * 4]);
        return true;
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer: {
        const u16 slot = GetFlatbufOffset(pass.Representative(inst));
        if (slot == 0) {
            return false;
        }
        c.mov(d, c.dword[rsi + slot * 4]);
        return true;
    }
    case Opcode::IAdd32:
        return BinaryOp(
            d, inst, [&](u32 imm, bool) { c.add(d, imm); },
            [&] { c.add(d, c.dword[rsp]); });
    case Opcode::ISub32:
        return BinaryOp(
            d, inst,
            [&](u32 imm, bool imm_first) {
                if (imm_first) {
                    c.neg(d);
                    c.add(d, imm);
                } else {
                    c.sub(d, imm);
                }
            },
            [&] {
                c.neg(d);
                c.add(d, c.dword[rsp]);
            });
    case Opcode::IMul32:
        return BinaryOp(
            d, inst, [&](u32 imm, bool) { c.imul(d, d, imm); },
            [&] { c.imul(d, c.dword[rsp]); });
    case Opcode::BitwiseAnd32:
        return BinaryOp(
            d, inst, [&](u32 imm, bool) { c.and_(d, imm); },
            [&] { c.and_(d, c.dword[rsp]); });
    case Opcode::BitwiseOr32:
        return BinaryOp(
            d, inst, [&](u32 imm, bool) { c.or_(d, imm); },
            [&] { c.or_(d, c.dword[rsp]); });
    case Opcode::BitwiseXor32:
        return BinaryOp(
            d, inst, [&](u32 imm, bool) { c.xor_(d, imm); },
            [&] { c.xor_(d, c.dword[rsp]); });
    case Opcode::ShiftLeftLogical32:
        return Shift(d, inst, true);
    case Opcode::ShiftRightLogical32:
        return Shift(d, inst, false);
    case Opcode::BitwiseNot32:
        if (!ComputeOffset(d, inst->Arg(0))) {
            return false;
        }
        c.not_(d);
        return true;
    case Opcode::UMin32:
        return MinMax(d, inst, true);
    case Opcode::UMax32:
        return MinMax(d, inst, false);
    case Opcode::BitFieldUExtract:
        return BitFieldUExtract(d, inst);
    default:
        LOG_ERROR("Render.Recompiler", "Unexpected instruction for offset computation, {}",
                  IR::NameOf(inst->GetOpcode()));
        return false;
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
    if (const IR::Inst* a = lo->Arg(0).TryInst(); a != nullptr && IsConstMemorySource(a)) {
        source = lo->Arg(0);
        addend = lo->Arg(1);
    } else if (const IR::Inst* b = lo->Arg(1).TryInst(); b != nullptr && IsConstMemorySource(b)) {
        source = lo->Arg(1);
        addend = lo->Arg(0);
    } else {
        return;
    }
    const IR::Inst* carry = hi->Arg(1).TryInst();
    if (carry == nullptr || carry->GetOpcode() != Opcode::SelectU32 ||
        !carry->Arg(1).IsImmediate() || !carry->Arg(2).IsImmediate() ||
        carry->Arg(1).U32() != 1 || carry->Arg(2).U32() != 0) {
        return;
    }
    address->SetArg(0, source);
    address->SetArg(1, hi->Arg(0));
    const std::list<IR::Use> uses = address->Uses();
    for (const IR::Use& use : uses) {
        IR::Inst* const user = use.user;
        ASSERT(user->GetOpcode() == Opcode::ReadConst && use.operand == 0);
        IR::IREmitter ir{*user};
        const IR::Value offset = user->Arg(1);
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

void GenerateSrtProgram(Info& info, PassInfo& pass) {
    std::scoped_lock lock{SrtCodegenMutex()};
    RegisterSrtWalkerFaultHandler();
    Xbyak::CodeGenerator& gen = SrtCodegen();
    const u8* const start = gen.getCurr();
    ASSERT(info.srt_state.flat_dwords == kFirstWalkerSlot);
    pass.next_slot = kFirstWalkerSlot;
    WalkerEmitter emitter{gen, pass};
    for (const auto& [reg, root] : pass.roots) {
        emitter.VisitPointer(IR::Value{reg}, root);
    }
    gen.ret();
    info.srt_state.walker_code_size = static_cast<u64>(gen.getCurr() - start);
    info.srt_state.walker_func = FinishWalker(start);
    DumpWalker(info);
    info.srt_state.flat_dwords = pass.next_slot;
}

} // namespace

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
        IR::Inst* const pointer = pass.Representative(lo);
        pass.UsesOf(pointer).try_emplace(load->Arg(1), load);
        if (pointer->GetOpcode() == Opcode::GetUserData) {
            pass.roots.try_emplace(static_cast<u32>(pointer->Arg(0).ScalarReg()), pointer);
        }
    }
    if (!pass.roots.empty()) {
        GenerateSrtProgram(info, pass);
    }
    for (IR::Inst* load : loads) {
        SetFlatbufOffset(load, GetFlatbufOffset(pass.Representative(load)));
    }
    info.RefreshFlatBuf();
}

} // namespace Shader::Optimization
