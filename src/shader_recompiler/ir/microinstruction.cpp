/*
 * Keeps the operands of instructions in step with the use lists of the instructions they refer to.
 * SetArg, AddPhiOperand and ClearArgs change operands and go through Use and UndoUse, which edit
 * the list of the instruction being read, so that ReplaceUsesWith can find the readers later. A
 * phi holds a growing list of block and value pairs where other opcodes hold fixed slots, and the
 * opcode tells which of the two is alive.
 */
#include <algorithm>
#include <memory>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {
namespace {

// Both ends count, and the answer rests on the declaration order of the opcodes: one added between
// the ends joins the range.
constexpr bool InRange(Opcode op, Opcode first, Opcode last) {
    return op >= first && op <= last;
}

} // namespace

Inst::Inst(IR::Opcode op_, u32 flags_) noexcept : op{op_}, flags{flags_} {
    if (op == Opcode::Phi) {
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

Inst::Inst(const Inst& base) : InstListHook{}, op{base.op}, flags{base.flags} {
    ASSERT_MSG(base.op != Opcode::Phi, "Copying phi node");
    // SetArg reads the old slot before writing, so the slots must be alive first. It also
    // registers the copy as a reader of its operands; the copy's own use list starts empty.
    std::construct_at(&args);
    const size_t num_args = base.NumArgs();
    for (size_t index = 0; index < num_args; ++index) {
        SetArg(index, base.Arg(index));
    }
}

Inst::~Inst() {
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

IR::Type Inst::Type() const {
    switch (op) {
    case Opcode::Phi:
        // A phi keeps its result type in its flags, so overwriting them changes the type.
        return static_cast<IR::Type>(static_cast<u32>(flags));
    case Opcode::GetVirtualRegister:
        return args[0].VirtualReg().type;
    default:
        return TypeOf(op);
    }
}

size_t Inst::NumArgs() const {
    return op == Opcode::Phi ? phi_args.size() : NumArgsOf(op);
}

void Inst::CheckArgIndex(size_t index) const {
    if (index >= NumArgs()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
}

Value Inst::Arg(size_t index) const {
    CheckArgIndex(index);
    return op == Opcode::Phi ? phi_args[index].second : args[index];
}

void Inst::SetArg(size_t index, Value value) {
    CheckArgIndex(index);
    Value& slot = op == Opcode::Phi ? phi_args[index].second : args[index];
    // Undo comes before Use: if old and new are the same instruction, the other order would remove
    // the fresh record along with the old one.
    if (IR::Inst* old = slot.TryInst(); old != nullptr) {
        UndoUse(old, static_cast<u32>(index));
    }
    if (IR::Inst* used = value.TryInst(); used != nullptr) {
        Use(used, static_cast<u32>(index));
    }
    slot = value;
}

void Inst::Use(Inst* used, u32 operand) {
    used->uses.push_front(IR::Use{this, operand});
}

void Inst::UndoUse(Inst* used, u32 operand) {
    used->uses.remove(IR::Use{this, operand});
}

Block* Inst::PhiBlock(size_t index) const {
    if (op != Opcode::Phi) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].first;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    ASSERT_MSG(op == Opcode::Phi, "{} is not a Phi instruction", op);
    if (IR::Inst* used = value.TryInst(); used != nullptr) {
        // The size before the append is the new pair's index: with two pairs present, the third is
        // recorded as operand 2.
        Use(used, static_cast<u32>(phi_args.size()));
    }
    phi_args.emplace_back(predecessor, value);
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (size_t index = 0; index < phi_args.size(); ++index) {
            if (IR::Inst* used = phi_args[index].second.TryInst(); used != nullptr) {
                UndoUse(used, static_cast<u32>(index));
            }
        }
        phi_args.clear();
        return;
    }
    for (size_t index = 0; index < args.size(); ++index) {
        if (IR::Inst* used = args[index].TryInst(); used != nullptr) {
            UndoUse(used, static_cast<u32>(index));
        }
        args[index] = Value{};
    }
}

void Inst::DestroyPhiArgs() noexcept {
    std::destroy_at(&phi_args);
    // Here op still says Phi, so the caller must set the new opcode next, or the destructor would
    // destroy the wrong member.
    std::construct_at(&args);
}

void Inst::Invalidate() {
    ClearArgs();
    ReplaceOpcode(Opcode::Void);
}

void Inst::ReplaceOpcode(IR::Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (op == Opcode::Phi) {
        // Pairs still holding instruction results would leave stale use
        // records behind; let go of them before the storage goes.
        ClearArgs();
        DestroyPhiArgs();
    }
    op = opcode;
}

void Inst::ReplaceUsesWith(Value replacement, bool preserve) {
    // Each SetArg removes the record it handles, so the successor is read first.
    for (auto it = uses.begin(); it != uses.end();) {
        const IR::Use use = *it;
        ++it;
        use.user->SetArg(use.operand, replacement);
    }
    Invalidate();
}

bool Inst::MayHaveSideEffects() const noexcept {
    return InRange(op, Opcode::ConditionRef, Opcode::DebugPrint) ||
           InRange(op, Opcode::Barrier, Opcode::EmitPrimitive) ||
           InRange(op, Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64) ||
           op == Opcode::SetAttribute || op == Opcode::SetPatch ||
           op == Opcode::SetTcsGenericAttribute ||
           InRange(op, Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
           InRange(op, Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32) ||
           // The append and consume counters change memory that other waves read.
           op == Opcode::DataAppend || op == Opcode::DataConsume;
}

bool Inst::AreAllArgsImmediates() const {
    if (op == Opcode::Phi) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const size_t num_args = NumArgs();
    // Only the slots the opcode uses are tested; with no arguments the answer is true.
    return std::all_of(args.begin(), args.begin() + num_args,
                       [](const Value& value) { return value.IsImmediate(); });
}

Block* Inst::GetParent() const {
    // The IREmitter constructor that takes an instruction comes through here, so that instruction
    // needs a parent first.
    ASSERT(parent != nullptr);
    return parent;
}

} // namespace Shader::IR
