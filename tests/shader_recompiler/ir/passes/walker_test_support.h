/*
 * Computes the value of an IR expression on the CPU by walking its operands recursively, taking
 * leaves from user data and guest memory, so that tests can compare it with what a pass derived.
 * Guest memory must be mapped, through the helper at the end, before an expression that reads it
 * is evaluated.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "guest_memory.h"
#include "shader_recompiler/ir/value.h"
#include "shim/quarngpu.h"

namespace PassTest {

// What the shader computes, read straight from guest memory.
class Evaluator {
public:
    // The span is only a view: the words must outlive the evaluator and cover each register that
    // is read.
    explicit Evaluator(std::span<const u32> user_data) : ud{user_data} {}

    u32 Eval(const Shader::IR::Value& value) {
        if (value.IsImmediate()) {
            return value.U32();
        }
        const Shader::IR::Inst* inst = value.Inst();
        const auto arg = [&](size_t i) { return Eval(inst->Arg(i)); };
        switch (inst->GetOpcode()) {
        case Shader::IR::Opcode::GetUserData:
            return ud[static_cast<u32>(inst->Arg(0).ScalarReg())];
        case Shader::IR::Opcode::ReadConst: {
            const Shader::IR::Inst* base = inst->Arg(0).Inst();
            // The base is cut to 48 bits before the offset is added. The dword index is widened
            // before the multiplication, so it cannot wrap at 32 bits.
            const u64 address =
                (u64{Eval(base->Arg(0))} | (u64{Eval(base->Arg(1))} << 32)) & 0xFFFFFFFFFFFFull;
            u32 word;
            std::memcpy(&word, Host::BackingPointer(address + u64{arg(1)} * 4), 4);
            return word;
        }
        case Shader::IR::Opcode::IAdd32:
            return arg(0) + arg(1);
        case Shader::IR::Opcode::ISub32:
            return arg(0) - arg(1);
        case Shader::IR::Opcode::IMul32:
            return arg(0) * arg(1);
        case Shader::IR::Opcode::ShiftLeftLogical32:
            // Masking the amount avoids undefined shifts: 33 shifts by 1.
            return arg(0) << (arg(1) & 31);
        case Shader::IR::Opcode::ShiftRightLogical32:
            return arg(0) >> (arg(1) & 31);
        case Shader::IR::Opcode::BitwiseAnd32:
            return arg(0) & arg(1);
        case Shader::IR::Opcode::BitwiseOr32:
            return arg(0) | arg(1);
        case Shader::IR::Opcode::BitwiseXor32:
            return arg(0) ^ arg(1);
        case Shader::IR::Opcode::BitwiseNot32:
            return ~arg(0);
        case Shader::IR::Opcode::UMin32:
            return std::min(arg(0), arg(1));
        case Shader::IR::Opcode::UMax32:
            return std::max(arg(0), arg(1));
        case Shader::IR::Opcode::BitFieldUExtract: {
            const u32 count = arg(2);
            // A shift by 32 would be undefined, so wide counts get the full mask; count 5 gives
            // 0x1F.
            const u32 mask = count >= 32 ? ~u32{0} : (u32{1} << count) - 1;
            return (arg(0) >> (arg(1) & 31)) & mask;
        }
        default:
            // Other opcodes, phis included, yield 0, which also ends the recursion there.
            return 0;
        }
    }

private:
    std::span<const u32> ud;
};

// Maps the stand-in host's guest memory once per process and forwards its
// faults to the runtime, as the host does.
inline bool UseGuestMemory() {
    // The static initializer runs once, even with several threads, and later calls return the same
    // result, failure included.
    static const bool mapped = [] {
        const bool ok = Host::MapGuestMemory();
        Host::InstallFaultHandler(quarngpu_handle_fault);
        return ok;
    }();
    return mapped;
}

} // namespace PassTest
