/*
 * Turns decoded GCN instructions into the recompiler's IR, one block at a time. EmitPrologue fills
 * the registers that a shader finds at entry from attributes and runtime state, while Translate
 * walks a block's instructions and hands each one to an emitter chosen by category. The GetSrc and
 * SetDst families convert operand descriptions into IR reads and writes, applying input modifiers
 * on the way in and scale or clamp on the way out. All of them emit through the pointer ir, which
 * refers into the emitter optional that Translate and EmitPrologue rebuild for their block, so one
 * of those two must have run before an operand helper is used.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include <bit>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// Where each hardware stage's first user-data register sits among the shader
// registers; the compute stage is never the target of an indirect draw.
constexpr std::array<u16, 6> kIndirectSgprOffsets{0, 0x4C, 0, 0xCC, 0, 0x14C};

// One barycentric input of a fragment shader: the number of consecutive vector registers it takes
// up and the attribute that supplies their components.
struct BarycentricInput {
    u32 slots;
    IR::Attribute attribute;
};

// The index in this table is the bit number in the fragment input_address mask. The constructor
// and EmitFragmentPrologue both walk it in this order to number registers, so reordering entries
// or changing a slot count moves every input that follows.
constexpr std::array<BarycentricInput, 7> kBarycentricInputs{{
    {2, IR::Attribute::BaryCoordSmoothSample},
    {2, IR::Attribute::BaryCoordSmooth},
    {2, IR::Attribute::BaryCoordSmoothCentroid},
    {3, IR::Attribute::BaryCoordPullModel},
    {2, IR::Attribute::BaryCoordNoPerspSample},
    {2, IR::Attribute::BaryCoordNoPersp},
    {2, IR::Attribute::BaryCoordNoPerspCentroid},
}};

// The bit number must stay below 32, since a wider shift of a u32 is undefined.
bool HasBit(u32 mask, u32 bit) {
    return ((mask >> bit) & 1) != 0;
}

} // namespace

// Converts a shader register offset into a user-data register number by subtracting the stage's
// base. An offset of 0 means that no register was assigned and gives -1, which callers must test
// before using the result as a register. For stage index 1, offset 0x50 gives 0x50 - 0x4C = 4.
s8 UdRegFromShOffset(u16 offset, HwStage stage) {
    if (offset == 0) {
        return -1;
    }
    const u32 index = static_cast<u32>(stage);
    ASSERT(index < kIndirectSgprOffsets.size());
    // The subtraction is done in signed arithmetic so that an offset below the stage's base turns
    // negative and trips the range check, instead of wrapping to a large number.
    const s32 reg = static_cast<s32>(offset) - kIndirectSgprOffsets[index];
    ASSERT_MSG(reg >= 0 && reg < 16, "Out of bounds indirect SGPR copy");
    return static_cast<s8>(reg);
}

// Besides binding its inputs, the constructor records for fragment shaders which barycentric
// attribute each initial vector register holds. Scratch registers are handed out starting at
// vgpr_alloc, past the ones the shader has allocated.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_scratch_vgpr{runtime_info_.vgpr_alloc} {
    if (runtime_info.hw_stage != HwStage::Fragment) {
        return;
    }
    const u32 address = runtime_info.hw_info.fragment.input_address;
    u32 slot = 0;
    // The slots are packed: a clear address bit takes no space. With only bits 1 and 3 set, slots
    // 0 and 1 are BaryCoordSmooth and slots 2 to 4 are BaryCoordPullModel, matching the registers
    // that EmitFragmentPrologue assigns.
    for (u32 bit = 0; bit < kBarycentricInputs.size(); ++bit) {
        if (!HasBit(address, bit)) {
            continue;
        }
        // The second condition drops whatever does not fit in interp_slots, so a mask with many
        // bits set cannot write past its end.
        for (u32 i = 0; i < kBarycentricInputs[bit].slots && slot < interp_slots.size(); ++i) {
            interp_slots[slot++] = kBarycentricInputs[bit].attribute;
        }
    }
}

// Returns a vector register reserved for the key, allocating one on first use. The same key gives
// the same register for the lifetime of the translator, and nothing is released. With vgpr_alloc
// at 12, the first new key gets register 12 and the second gets 13.
IR::VectorReg Translator::GetScratchVgpr(u32 key) {
    const auto it = scratch_vgprs.find(key);
    if (it != scratch_vgprs.end()) {
        return static_cast<IR::VectorReg>(it->second);
    }
    // Checked only when a new register is needed, so known keys still resolve once the register
    // file is full.
    ASSERT_MSG(next_scratch_vgpr < IR::NumVectorRegs, "Out of VGPRs");
    const u32 reg = next_scratch_vgpr++;
    scratch_vgprs.emplace(key, reg);
    return static_cast<IR::VectorReg>(reg);
}

// Emits the IR for one block and, when the block ends in a real condition, records the value it
// branches on. An empty instruction span returns before anything is touched, so the emitter and
// current_pc keep their earlier values and no branch condition is set.
void Translator::Translate(IR::Block* block, u32 pc, IR::Condition cond,
                           std::span<const GcnInst> insts) {
    if (insts.empty()) {
        return;
    }
    // The optional is rebuilt for each block, which ends the life of the previous emitter. The
    // pointer has to be refreshed right after it.
    emitter.emplace(*block);
    ir = &*emitter;
    current_pc = pc;
    for (const GcnInst& inst : insts) {
        // Advanced before dispatch, so while an instruction is being emitted current_pc is the
        // address of the one after it. A block at 0x100 that starts with a 4-byte instruction
        // handles it with current_pc at 0x104.
        current_pc += inst.byte_length;
        // This call instruction is treated as the jump into a fetch shader, so it is replaced by
        // the fetch code itself and is accepted only in the three stages asserted here.
        if (inst.opcode == Opcode::S_SWAPPC_B64) {
            const HwStage stage = info.hw_stage;
            ASSERT(stage == HwStage::Vertex || stage == HwStage::Export ||
                   stage == HwStage::Local);
            EmitFetch(inst);
            continue;
        }
        TranslateInstruction(inst);
    }
    // Constant conditions need no value. The others are read after all instructions have been
    // emitted, so the reference sees the condition state as the block leaves it.
    if (cond != IR::Condition::False && cond != IR::Condition::True) {
        const IR::U1 value = ir->ConditionRef(ir->Condition(cond));
        block->branch_condition = value.Inst();
    }
}

// Picks the emitter from the category alone; each emitter then looks at the opcode. DebugProfile
// instructions produce no IR, and a category without a case here ends in UNREACHABLE.
void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        return EmitScalarAlu(inst);
    case InstCategory::ScalarMemory:
        return EmitScalarMemory(inst);
    case InstCategory::VectorALU:
        return EmitVectorAlu(inst);
    case InstCategory::VectorMemory:
        return EmitVectorMemory(inst);
    case InstCategory::FlowControl:
        return EmitFlowControl(inst);
    case InstCategory::DataShare:
        return EmitDataShare(inst);
    case InstCategory::VectorInterpolation:
        return EmitVectorInterpolation(inst);
    case InstCategory::Export:
        return EmitExport(inst);
    case InstCategory::DebugProfile:
        return;
    default:
        UNREACHABLE();
    }
}

// Reports an opcode that has no translation and marks the shader as incomplete. Name lookup and
// formatting happen only when error logging is on, but the untranslated flag is set either way, so
// callers can depend on it whatever the log level.
void Translator::LogMissingOpcode(const GcnInst& inst) {
    if (Common::Log::ShouldLog(Common::Log::Level::Error)) {
        std::string_view name = NameOf(inst.opcode);
        // The placeholder name is blanked because the message already prints the numeric opcode,
        // which identifies the instruction better.
        if (name == "UNKNOWN") {
            name = {};
        }
        // The category is compared with the last enumerator before it is named, so an out-of-range
        // value prints as an empty string and is not passed to NameOf.
        const u32 category = static_cast<u32>(inst.category);
        const std::string_view category_name =
            category <= static_cast<u32>(InstCategory::DebugProfile) ? NameOf(inst.category)
                                                                    : std::string_view{};
        LOG_ERROR("Render.Recompiler", "Unknown opcode {} ({}, category = {})", name,
                  static_cast<u32>(inst.opcode), category_name);
    }
    info.untranslated = 1;
}



// ---------------------------------------------------------------------------
// Operands

namespace {

// Gives the single-precision bit pattern of an inline float constant. Returning bits lets GetSrc
// use the same value for integer and float reads: 1.0 read as U32 is 0x3F800000.
u32 InlineConstantBits(OperandKind kind) {
    switch (kind) {
    case OperandKind::ConstFloatPos_0_5:
        return std::bit_cast<u32>(0.5f);
    case OperandKind::ConstFloatNeg_0_5:
        return std::bit_cast<u32>(-0.5f);
    case OperandKind::ConstFloatPos_1_0:
        return std::bit_cast<u32>(1.0f);
    case OperandKind::ConstFloatNeg_1_0:
        return std::bit_cast<u32>(-1.0f);
    case OperandKind::ConstFloatPos_2_0:
        return std::bit_cast<u32>(2.0f);
    case OperandKind::ConstFloatNeg_2_0:
        return std::bit_cast<u32>(-2.0f);
    case OperandKind::ConstFloatPos_4_0:
        return std::bit_cast<u32>(4.0f);
    case OperandKind::ConstFloatNeg_4_0:
        return std::bit_cast<u32>(-4.0f);
    case OperandKind::ConstFloatInvTwoPi:
        return 0x3E22F983u;
    default:
        UNREACHABLE();
    }
}

// Widens by numeric conversion, not by reusing bits. The powers of two that GetSrc64 passes in are
// exact in both precisions, so nothing is lost.
f64 InlineConstantF64(OperandKind kind) {
    return static_cast<f64>(std::bit_cast<f32>(InlineConstantBits(kind)));
}

// Depends on the enumerators from ConstFloatPos_0_5 to ConstFloatNeg_4_0 being contiguous.
// ConstFloatInvTwoPi is outside this range, and GetSrc tests for it separately.
bool IsFloatConstant(OperandKind kind) {
    return kind >= OperandKind::ConstFloatPos_0_5 && kind <= OperandKind::ConstFloatNeg_4_0;
}

} // namespace

// abs then neg: on floats as float operations, on integers on bit 31.
template <typename T>
static T ApplyInputModifiers(IR::IREmitter& ir, const InstOperand& operand, T value) {
    // The order matters when both flags are set: taking the absolute value first yields -|x|,
    // while the reverse order would lose the negation.
    if constexpr (std::is_same_v<T, IR::F32>) {
        if (operand.abs) {
            value = IR::F32{ir.FPAbs(value)};
        }
        if (operand.neg) {
            value = IR::F32{ir.FPNeg(value)};
        }
    } else {
        if (operand.abs) {
            value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.neg) {
            value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
        }
    }
    return value;
}

// Reads a 32-bit operand as U32 or F32. Registers and constants both become a value of type T
// first, and the input modifiers are applied once at the end, so no case has to handle them
// itself.
template <typename T>
T Translator::GetSrc(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    // VCC, M0 and EXEC words arrive as U32, so a float read reinterprets their bits without
    // converting the number.
    const auto from_bits = [&](const IR::U32& bits) -> T {
        if constexpr (is_float) {
            return ir->BitCast<IR::F32, IR::U32>(bits);
        } else {
            return bits;
        }
    };
    // Constants are reinterpreted here at translation time, which gives an immediate of the right
    // type without emitting a BitCast.
    const auto imm = [&](u32 bits) -> T {
        if constexpr (is_float) {
            return ir->Imm32(std::bit_cast<f32>(bits));
        } else {
            return ir->Imm32(bits);
        }
    };
    T value{};
    switch (operand.kind) {
    case OperandKind::ScalarReg:
        value = ir->GetScalarReg<T>(static_cast<IR::ScalarReg>(operand.raw));
        break;
    case OperandKind::VectorReg:
        value = ir->GetVectorReg<T>(static_cast<IR::VectorReg>(operand.raw));
        break;
    case OperandKind::VccLo:
        value = from_bits(ir->GetVccLo());
        break;
    case OperandKind::VccHi:
        value = from_bits(ir->GetVccHi());
        break;
    case OperandKind::M0:
        value = from_bits(ir->GetM0());
        break;
    case OperandKind::ExecLo:
    case OperandKind::ExecHi: {
        // EXEC is held as one boolean per invocation. The ballot collects it into a 64-bit mask,
        // from which the low or high word is taken.
        const IR::Value words = ir->UnpackUint2x32(ir->Ballot(ir->GetExec()));
        const size_t word = operand.kind == OperandKind::ExecLo ? 0 : 1;
        value = from_bits(IR::U32{ir->CompositeExtract(words, word)});
        break;
    }
    case OperandKind::Scc:
        // SCC is a single bit that reads as the integer 0 or 1; there is no float reading of it.
        if constexpr (is_float) {
            UNREACHABLE();
        } else {
            value = IR::U32{ir->Select(ir->GetScc(), ir->Imm32(1u), ir->Imm32(0u))};
        }
        break;
    case OperandKind::ConstZero:
        value = imm(0);
        break;
    case OperandKind::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case OperandKind::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    case OperandKind::LiteralConst:
        value = imm(operand.raw);
        break;
    default:
        // Inline integers are decoded from the raw encoding: 129 to 192 stand for 1 to 64, and 193
        // to 208 for -1 to -16. So 192 gives 192 - 128 = 64 and 208 gives 192 - 208 = -16. Zero
        // has its own kind and does not come through here.
        if (operand.kind >= OperandKind::InlineIntPositive &&
            operand.kind < OperandKind::ConstFloatPos_0_5 && operand.raw >= 129 &&
            operand.raw <= 208) {
            const s32 number = operand.raw <= 192 ? static_cast<s32>(operand.raw) - 128
                                                  : 192 - static_cast<s32>(operand.raw);
            value = imm(static_cast<u32>(number));
        } else if (IsFloatConstant(operand.kind) ||
                   operand.kind == OperandKind::ConstFloatInvTwoPi) {
            value = imm(InlineConstantBits(operand.kind));
        } else {
            UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
        }
        break;
    }
    return ApplyInputModifiers(*ir, operand, value);
}

// The template bodies live in this source file, so other translation units can link only against
// the types instantiated explicitly here. A new operand type needs its own line.
template IR::U32 Translator::GetSrc<IR::U32>(const InstOperand&);
template IR::F32 Translator::GetSrc<IR::F32>(const InstOperand&);

// Reads a 64-bit operand as U64 or F64. A register operand names the low word, and the next
// register supplies the high one, so the operand must not be the last register of its file.
template <typename T>
T Translator::GetSrc64(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F64>;
    const auto pack = [&](const IR::U32& lo, const IR::U32& hi) -> T {
        const IR::Value pair = ir->CompositeConstruct(lo, hi);
        if constexpr (is_float) {
            return ir->PackDouble2x32(pair);
        } else {
            return ir->PackUint2x32(pair);
        }
    };
    T value{};
    switch (operand.kind) {
    case OperandKind::ScalarReg: {
        const auto reg = static_cast<IR::ScalarReg>(operand.raw);
        value = pack(ir->GetScalarReg(reg), ir->GetScalarReg(reg + 1));
        break;
    }
    case OperandKind::VectorReg: {
        const auto reg = static_cast<IR::VectorReg>(operand.raw);
        value = pack(ir->GetVectorReg(reg), ir->GetVectorReg(reg + 1));
        break;
    }
    case OperandKind::VccLo:
        value = pack(ir->GetVccLo(), ir->GetVccHi());
        break;
    case OperandKind::ExecLo:
        // EXEC is a lane mask, so only the integer form may read it; its ballot is already 64 bits
        // wide and needs no packing.
        if constexpr (is_float) {
            UNREACHABLE();
        } else {
            value = ir->Ballot(ir->GetExec());
        }
        break;
    case OperandKind::ConstZero:
        if constexpr (is_float) {
            value = ir->Imm64(0.0);
        } else {
            value = ir->Imm64(u64{0});
        }
        break;
    case OperandKind::LiteralConst:
        // A literal carries only 32 bits. For a double they become the high word above a zero low
        // word, so 0x3FF00000 reads as 1.0; for an integer they are zero-extended.
        if constexpr (is_float) {
            value = ir->Imm64(std::bit_cast<f64>(static_cast<u64>(operand.raw) << 32));
        } else {
            value = ir->Imm64(static_cast<u64>(operand.raw));
        }
        break;
    default:
        if (operand.raw >= 129 && operand.raw <= 208 &&
            operand.kind < OperandKind::ConstFloatPos_0_5) {
            const s64 number = operand.raw <= 192 ? static_cast<s64>(operand.raw) - 128
                                                  : 192 - static_cast<s64>(operand.raw);
            if constexpr (is_float) {
                value = ir->Imm64(std::bit_cast<f64>(number));
            } else {
                value = ir->Imm64(static_cast<u64>(number));
            }
        } else if (IsFloatConstant(operand.kind)) {
            // The constant keeps its numeric value at the wider precision. An integer read then
            // sees the bits of the double, so 1.0 becomes 0x3FF0000000000000 and not the
            // single-precision pattern.
            const f64 number = InlineConstantF64(operand.kind);
            if constexpr (is_float) {
                value = ir->Imm64(number);
            } else {
                value = ir->Imm64(std::bit_cast<u64>(number));
            }
        } else {
            UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
        }
        break;
    }
    if constexpr (is_float) {
        if (operand.abs) {
            value = IR::F64{ir->FPAbs(value)};
        }
        if (operand.neg) {
            value = IR::F64{ir->FPNeg(value)};
        }
    } else if (operand.abs || operand.neg) {
        const IR::Value words = ir->UnpackUint2x32(value);
        IR::U32 hi{ir->CompositeExtract(words, 1)};
        if (operand.abs) {
            hi = IR::U32{ir->BitwiseAnd(hi, ir->Imm32(0x7FFFFFFFu))};
        }
        if (operand.neg) {
            hi = IR::U32{ir->BitwiseXor(hi, ir->Imm32(0x80000000u))};
        }
        value = ir->PackUint2x32(ir->CompositeConstruct(ir->CompositeExtract(words, 0), hi));
    }
    return value;
}

template IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand&);
template IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand&);

namespace {

// Covers what GetSrc can read without touching a register. The range check depends on the inline
// integers and floats lying between InlineIntPositive and ConstFloatInvTwoPi in the enumeration.
bool IsConstant(OperandKind kind) {
    return kind == OperandKind::ConstZero || kind == OperandKind::LiteralConst ||
           (kind >= OperandKind::InlineIntPositive && kind <= OperandKind::ConstFloatInvTwoPi);
}

// Lists the operands that ReadRegister32 can serve. The two must stay in step, because callers use
// this test to keep ReadRegister32 out of its UNREACHABLE case.
bool IsRegister16(OperandKind kind) {
    return kind == OperandKind::ScalarReg || kind == OperandKind::VectorReg ||
           kind == OperandKind::VccLo;
}

} // namespace

// The whole 32-bit register behind a 16-bit or packed operand.
static IR::U32 ReadRegister32(IR::IREmitter& ir, const InstOperand& operand) {
    switch (operand.kind) {
    case OperandKind::ScalarReg:
        return ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.raw));
    case OperandKind::VectorReg:
        return ir.GetVectorReg(static_cast<IR::VectorReg>(operand.raw));
    case OperandKind::VccLo:
        return ir.GetVccLo();
    default:
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
    }
}

// One half of an unpacked register pair: F32 halves come from half precision,
// U32 halves are the raw 16 bits widened by `is_signed`.
template <typename T, bool is_signed>
static T UnpackedHalf(IR::IREmitter& ir, const IR::Value& unpacked, u32 half) {
    const IR::F32 value{ir.CompositeExtract(unpacked, half)};
    if constexpr (std::is_same_v<T, IR::F32>) {
        return value;
    } else {
        // The integer half travels as an F32 bit pattern, so it is cast back before extraction.
        // With is_signed a half of 0xFFFF becomes 0xFFFFFFFF; without it, the result is
        // 0x0000FFFF.
        return ir.BitFieldExtract(ir.BitCast<IR::U32, IR::F32>(value), ir.Imm32(0u),
                                  ir.Imm32(16u), is_signed);
    }
}

// Float makes the unpack or pack convert between half and single precision, while Uint carries the
// 16 bits through unconverted. Reads and writes of a given T must use the same choice.
template <typename T>
static AmdGpu::NumberFormat HalfFormat() {
    return std::is_same_v<T, IR::F32> ? AmdGpu::NumberFormat::Float
                                      : AmdGpu::NumberFormat::Uint;
}

// Reads a 16-bit operand widened to 32 bits, with the low bit of op_sel choosing the half of a
// register. SDWA and DPP operands are logged and read as zero here, whereas GetSrc stops on them.
template <typename T, bool is_signed>
T Translator::GetSrc16(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    T value{};
    if (operand.kind == OperandKind::Sdwa || operand.kind == OperandKind::Dpp) {
        LOG_ERROR("Render.Recompiler", "{}",
                  operand.kind == OperandKind::Sdwa ? "unhandled SDWA" : "unhandled DPP");
        if constexpr (is_float) {
            value = ir->Imm32(0.0f);
        } else {
            value = ir->Imm32(0u);
        }
    } else if (IsRegister16(operand.kind)) {
        const IR::Value unpacked =
            ir->Unpack2x16(HalfFormat<T>(), ReadRegister32(*ir, operand));
        value = UnpackedHalf<T, is_signed>(*ir, unpacked, operand.op_sel & 1);
    } else if (IsConstant(operand.kind)) {
        // Constants keep their full 32-bit value.
        InstOperand constant = operand;
        // GetSrc applies modifiers too. Clearing them on the copy keeps them from being applied
        // twice, since a second negation would cancel the first.
        constant.abs = 0;
        constant.neg = 0;
        value = GetSrc<T>(constant);
    } else {
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
    }
    return ApplyInputModifiers(*ir, operand, value);
}

// There is no signed F32 form, because is_signed affects only the widening of integer halves.
template IR::F32 Translator::GetSrc16<IR::F32, false>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, false>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, true>(const InstOperand&);

// Reads both halves of a packed operand. op_sel picks the source of the low result and op_sel_hi
// that of the high one, so either half may feed either result: op_sel 1 with op_sel_hi 0 swaps
// them. The abs flag has no effect here.
template <typename T, bool is_signed>
std::pair<T, T> Translator::GetSrcPk(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    T lo{};
    T hi{};
    if (IsRegister16(operand.kind)) {
        const IR::Value unpacked =
            ir->Unpack2x16(HalfFormat<T>(), ReadRegister32(*ir, operand));
        lo = UnpackedHalf<T, is_signed>(*ir, unpacked, operand.op_sel & 1);
        hi = UnpackedHalf<T, is_signed>(*ir, unpacked, operand.op_sel_hi & 1);
    } else if (IsConstant(operand.kind)) {
        // A constant fills both halves; a selected high half of it is zero.
        InstOperand constant = operand;
        // Negation is done per half below, so the constant must be fetched without modifiers.
        constant.abs = 0;
        constant.neg = 0;
        const T full = GetSrc<T>(constant);
        T zero{};
        if constexpr (is_float) {
            zero = ir->Imm32(0.0f);
        } else {
            zero = ir->Imm32(0u);
        }
        lo = operand.op_sel ? zero : full;
        hi = operand.op_sel_hi ? zero : full;
    } else {
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
    }
    const auto negate = [&](const T& value) -> T {
        if constexpr (is_float) {
            return IR::F32{ir->FPNeg(value)};
        } else {
            return IR::U32{ir->INeg(value)};
        }
    };
    // The two halves have separate flags: neg acts on the low result and neg_hi on the high one.
    // They follow the selection, so they belong to the result and not to the register half it came
    // from.
    if (operand.neg) {
        lo = negate(lo);
    }
    if (operand.neg_hi) {
        hi = negate(hi);
    }
    return {lo, hi};
}

template std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const InstOperand&);

// Reads one source of a mixed-precision instruction as F32. For a register, op_sel_hi says whether
// it holds halves, and op_sel then picks which one; otherwise the full 32-bit value is read.
// Constants keep their full value whatever op_sel_hi says.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    IR::F32 value{};
    switch (operand.kind) {
    case OperandKind::VccHi:
    case OperandKind::M0:
    case OperandKind::Scc:
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
    default:
        break;
    }
    // GetSrc must see no modifiers, because this encoding takes its absolute value from neg_hi and
    // applies both steps below, absolute value first.
    InstOperand plain = operand;
    plain.abs = 0;
    plain.neg = 0;
    if (IsRegister16(operand.kind) && operand.op_sel_hi) {
        const IR::Value unpacked =
            ir->Unpack2x16(AmdGpu::NumberFormat::Float, ReadRegister32(*ir, operand));
        value = IR::F32{ir->CompositeExtract(unpacked, operand.op_sel & 1)};
    } else {
        value = GetSrc<IR::F32>(plain);
    }
    // In mixed-precision encodings the high negate bit is the absolute value.
    if (operand.neg_hi) {
        value = IR::F32{ir->FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir->FPNeg(value)};
    }
    return value;
}

// Writes a result into one half of a register and keeps the other half. Float values are scaled,
// clamped and then converted to half precision, in that order; integers are only clamped, to the
// signed or unsigned 16-bit range.
template <bool is_signed>
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32 bits{};
    if (value.Type() == IR::Type::F32) {
        IR::F32 result{value};
        if (operand.out_scale != 0.0f) {
            result = IR::F32{ir->FPMul(result, ir->Imm32(operand.out_scale))};
        }
        if (operand.clamp) {
            result = IR::F32{ir->FPSaturate(result)};
        }
        const IR::F16 half{ir->FPConvert(16, result)};
        bits = IR::U32{ir->UConvert(32, ir->BitCast<IR::U16, IR::F16>(half))};
    } else {
        bits = IR::U32{value};
        if (operand.clamp) {
            if constexpr (is_signed) {
                bits = ir->SClamp(bits, ir->Imm32(static_cast<u32>(-0x8000)),
                                  ir->Imm32(0x7FFFu));
            } else {
                bits = ir->UClamp(bits, ir->Imm32(0u), ir->Imm32(0xFFFFu));
            }
        }
    }
    // VCC passes the IsRegister16 test as a source but is refused as a 16-bit destination, so only
    // scalar and vector registers get past this point.
    if (!IsRegister16(operand.kind) || operand.kind == OperandKind::VccLo) {
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
    }
    const IR::U32 old = ReadRegister32(*ir, operand);
    // Only the low 16 bits of the value are inserted, so leftover upper bits do no harm. With
    // op_sel 1, an old value of 0x1111AAAA and bits 0x2222 give 0x2222AAAA.
    const IR::U32 merged{
        ir->BitFieldInsert(old, bits, ir->Imm32((operand.op_sel & 1) * 16u), ir->Imm32(16u))};
    // The fresh operand carries only the register. Scale and clamp were already applied to the
    // half, and passing them on would invite SetDst to apply them to the merged word.
    SetDst(InstOperand{.kind = operand.kind, .raw = operand.raw}, merged);
}

template void Translator::SetDst16<false>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDst16<true>(const InstOperand&, const IR::U32F32&);

// Clamps both halves, packs them into one word and writes the whole register, so unlike SetDst16
// it needs no read of the old value. The output scale is not applied to packed results.
template <typename T, bool is_signed>
void Translator::SetDstPk(const InstOperand& operand, const std::pair<T, T>& value) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    const auto clamp = [&](const T& half) -> T {
        if (!operand.clamp) {
            return half;
        }
        if constexpr (is_float) {
            return IR::F32{ir->FPSaturate(half)};
        } else if constexpr (is_signed) {
            return ir->SClamp(half, ir->Imm32(static_cast<u32>(-0x8000)), ir->Imm32(0x7FFFu));
        } else {
            return ir->UClamp(half, ir->Imm32(0u), ir->Imm32(0xFFFFu));
        }
    };
    // Pack2x16 is given a pair of F32 values, so integer halves are passed as reinterpreted bits
    // that the Uint format then packs as integers.
    const auto as_f32 = [&](const T& half) -> IR::F32 {
        if constexpr (is_float) {
            return half;
        } else {
            return ir->BitCast<IR::F32, IR::U32>(half);
        }
    };
    const IR::Value pair =
        ir->CompositeConstruct(as_f32(clamp(value.first)), as_f32(clamp(value.second)));
    const IR::U32 packed = ir->Pack2x16(HalfFormat<T>(), pair);
    SetDst(InstOperand{.kind = operand.kind, .raw = operand.raw}, packed);
}

template void Translator::SetDstPk<IR::F32, false>(const InstOperand&,
                                                   const std::pair<IR::F32, IR::F32>&);
template void Translator::SetDstPk<IR::U32, false>(const InstOperand&,
                                                   const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::U32, true>(const InstOperand&,
                                                  const std::pair<IR::U32, IR::U32>&);

// Writes a 32-bit result. Scale and clamp apply only to F32 values; an integer is stored as it
// stands even when the operand has those flags set. EXEC words have no case here, and the mask is
// written through SetDst64.
void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32F32 result = value;
    if (value.Type() == IR::Type::F32) {
        // A scale of 0.0 means that none was requested. Scaling comes before saturation, so 0.75
        // with scale 2 becomes 1.5 and is then clamped to 1.0.
        if (operand.out_scale != 0.0f) {
            result = IR::U32F32{ir->FPMul(IR::F32{result}, ir->Imm32(operand.out_scale))};
        }
        if (operand.clamp) {
            result = IR::U32F32{ir->FPSaturate(IR::F32{result})};
        }
    }
    switch (operand.kind) {
    case OperandKind::ScalarReg:
        return ir->SetScalarReg(static_cast<IR::ScalarReg>(operand.raw), result);
    case OperandKind::VectorReg:
        return ir->SetVectorReg(static_cast<IR::VectorReg>(operand.raw), result);
    case OperandKind::VccLo:
        // The setters for VCC and M0 take integers, so a float result is reinterpreted bit for
        // bit.
        return ir->SetVccLo(IR::U32{result.Type() == IR::Type::F32
                                        ? ir->BitCast<IR::U32, IR::F32>(IR::F32{result})
                                        : IR::U32{result}});
    case OperandKind::VccHi:
        return ir->SetVccHi(IR::U32{result.Type() == IR::Type::F32
                                        ? ir->BitCast<IR::U32, IR::F32>(IR::F32{result})
                                        : IR::U32{result}});
    case OperandKind::M0:
        return ir->SetM0(IR::U32{result.Type() == IR::Type::F32
                                     ? ir->BitCast<IR::U32, IR::F32>(IR::F32{result})
                                     : IR::U32{result}});
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.kind));
    }
}

// Writes a 64-bit result as two words, the low one to the named register and the high one to the
// next. Scale and clamp are applied to doubles while the value is still whole.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value) {
    IR::U64F64 result = value;
    const bool is_float = value.Type() == IR::Type::F64;
    if (is_float) {
        if (operand.out_scale != 0.0f) {
            result = IR::U64F64{
                ir->FPMul(IR::F64{result}, ir->Imm64(static_cast<f64>(operand.out_scale)))};
        }
        if (operand.clamp) {
            result = IR::U64F64{ir->FPSaturate(IR::F64{result})};
        }
    }
    // EXEC is handled before the split because it is stored as a boolean per invocation:
    // InverseBallot picks this invocation's bit out of the mask, undoing the ballot in GetSrc64.
    if (operand.kind == OperandKind::ExecLo) {
        ASSERT_MSG(!is_float, "Unexpected operand: {}", static_cast<u32>(operand.kind));
        return ir->SetExec(ir->InverseBallot(IR::U64{result}));
    }
    const IR::Value words =
        is_float ? ir->UnpackDouble2x32(IR::F64{result}) : ir->UnpackUint2x32(IR::U64{result});
    const IR::U32 lo{ir->CompositeExtract(words, 0)};
    const IR::U32 hi{ir->CompositeExtract(words, 1)};
    switch (operand.kind) {
    case OperandKind::ScalarReg: {
        const auto reg = static_cast<IR::ScalarReg>(operand.raw);
        ir->SetScalarReg(reg + 1, hi);
        return ir->SetScalarReg(reg, lo);
    }
    case OperandKind::VectorReg: {
        const auto reg = static_cast<IR::VectorReg>(operand.raw);
        ir->SetVectorReg(reg + 1, hi);
        return ir->SetVectorReg(reg, lo);
    }
    case OperandKind::VccLo:
        ir->SetVccLo(lo);
        return ir->SetVccHi(hi);
    default:
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
    }
}

// ---------------------------------------------------------------------------
// Prologue

void Translator::EmitPrologue(IR::Block* first_block) {
    // Inserting at the beginning puts this code ahead of anything already in the block, so
    // translated instructions read registers that are already set.
    emitter.emplace(*first_block, first_block->begin());
    ir = &*emitter;
    ir->Prologue();
    // Every invocation that enters the shader starts out active.
    ir->SetExec(ir->Imm1(true));

    // User data fills the scalar registers from 0 upwards, and dst_sreg is left at the first free
    // one. System values taken through next_sgpr follow directly, so their position depends on
    // user_sgpr_count.
    IR::ScalarReg dst_sreg{0};
    for (u32 i = 0; i < runtime_info.user_sgpr_count; ++i) {
        ir->SetScalarReg(dst_sreg, ir->GetUserData(static_cast<IR::ScalarReg>(i)));
        dst_sreg = dst_sreg + 1;
    }
    const auto next_sgpr = [&] {
        const IR::ScalarReg reg = dst_sreg;
        dst_sreg = dst_sreg + 1;
        return reg;
    };
    using IR::Attribute;
    const auto vreg = [](u32 index) { return static_cast<IR::VectorReg>(index); };
    switch (info.sw_stage) {
    case SwStage::Fragment:
        return EmitFragmentPrologue(dst_sreg);
    case SwStage::TessellationControl:
        ir->SetVectorReg(vreg(0), ir->GetAttributeU32(Attribute::PrimitiveId));
        ir->SetVectorReg(vreg(1), ir->GetAttributeU32(Attribute::PackedHullInvocationInfo));
        // The optional value comes first, so when the flag is clear TessFactorsBufferBase moves
        // down one register.
        if (runtime_info.sw_info.tess_control.flag) {
            ir->SetScalarReg(next_sgpr(), ir->GetAttributeU32(Attribute::OffChipLdsBase));
        }
        ir->SetScalarReg(next_sgpr(), ir->GetAttributeU32(Attribute::TessFactorsBufferBase));
        return;
    case SwStage::TessellationEval:
        ir->SetVectorReg(vreg(0), ir->GetAttribute(Attribute::TessellationEvaluationPointU));
        ir->SetVectorReg(vreg(1), ir->GetAttribute(Attribute::TessellationEvaluationPointV));
        ir->SetVectorReg(vreg(2), ir->Imm32(0u));
        ir->SetVectorReg(vreg(3), ir->GetAttributeU32(Attribute::PrimitiveId));
        return;
    case SwStage::Vertex:
        return EmitVertexPrologue();
    case SwStage::Geometry:
        return EmitGeometryPrologue();
    case SwStage::Compute: {
        for (u32 i = 0; i < 3; ++i) {
            ir->SetVectorReg(vreg(i), ir->GetAttributeU32(Attribute::LocalInvocationId, i));
        }
        // Disabled workgroup id components take no register. With four user registers and only
        // components 0 and 2 enabled, component 0 goes to scalar register 4 and component 2 to
        // register 5.
        for (u32 i = 0; i < 3; ++i) {
            if (runtime_info.hw_info.compute.tgid_enable[i]) {
                ir->SetScalarReg(next_sgpr(), ir->GetAttributeU32(Attribute::WorkgroupId, i));
            }
        }
        return;
    }
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

// Assigns vector registers to fragment inputs in order of their mask bits. The address mask
// decides whether an input occupies registers, and for bits 8 to 14 the enable mask decides
// whether it gets its real value or zero. With address bits 1 and 8 set, registers 0 and 1 are
// barycentrics and register 2 is the x position.
void Translator::EmitFragmentPrologue(IR::ScalarReg) {
    using IR::Attribute;
    const auto& fragment = runtime_info.hw_info.fragment;
    const u32 address = fragment.input_address;
    const u32 enable = fragment.input_enable;
    const bool fragment_hw = runtime_info.hw_stage == HwStage::Fragment;
    const bool write_barycentrics =
        profile.support_explicit_vertex_parameter || profile.support_fragment_barycentric;
    u32 vgpr = 0;
    const auto next_vgpr = [&] { return static_cast<IR::VectorReg>(vgpr++); };
    if (fragment_hw) {
        for (u32 bit = 0; bit < kBarycentricInputs.size(); ++bit) {
            if (!HasBit(address, bit)) {
                continue;
            }
            for (u32 comp = 0; comp < kBarycentricInputs[bit].slots; ++comp) {
                // The register is claimed even when the profile supports no way to read
                // barycentrics, because skipping it would shift every later input.
                const IR::VectorReg reg = next_vgpr();
                if (write_barycentrics) {
                    ir->SetVectorReg(reg,
                                     ir->GetAttribute(kBarycentricInputs[bit].attribute, comp));
                }
            }
        }
        // This input takes up one register, which is left unwritten so that the following inputs
        // land in their places.
        if (HasBit(address, 7)) {
            ++vgpr;
        }
    }
    for (u32 bit = 8; bit <= 14; ++bit) {
        if (!HasBit(address, bit)) {
            continue;
        }
        const IR::VectorReg reg = next_vgpr();
        const bool enabled = HasBit(enable, bit);
        if (bit <= 11) {
            if (!enabled) {
                ir->SetVectorReg(reg, ir->Imm32(0.0f));
            } else if (bit == 11) {
                // In GLSL and SPIR-V the fourth component of the fragment coordinate is 1/w, so
                // the reciprocal restores w.
                ir->SetVectorReg(reg, IR::F32{ir->FPRecip(ir->GetAttribute(Attribute::FragCoord, 3))});
            } else {
                ir->SetVectorReg(reg, ir->GetAttribute(Attribute::FragCoord, bit - 8));
            }
            continue;
        }
        if (!enabled) {
            ir->SetVectorReg(reg, ir->Imm32(0u));
            continue;
        }
        if (bit == 12) {
            const IR::U1 front = ir->GetAttributeU1(Attribute::IsFrontFace);
            if (fragment.front_face_all_bits == 1) {
                ir->SetVectorReg(reg, IR::U32{ir->Select(front, ir->Imm32(1u), ir->Imm32(0u))});
            } else {
                ir->SetVectorReg(reg,
                                 IR::F32{ir->Select(front, ir->Imm32(1.0f), ir->Imm32(-1.0f))});
            }
        } else if (bit == 13) {
            ir->SetVectorReg(reg, ir->GetAttributeU32(Attribute::PackedAncillary));
        } else {
            // A sample count of 0 is treated as 1, and larger counts are capped at 16. The mask
            // keeps one bit per sample, so 4 samples give (1 << 4) - 1 = 0xF, while a single
            // sample uses the constant 1 and reads no attribute.
            u32 samples = fragment.sample_count == 0 ? 1 : fragment.sample_count;
            samples = std::min(samples, 16u);
            IR::U32 mask = ir->Imm32(1u);
            if (samples != 1) {
                mask = IR::U32{ir->BitwiseAnd(ir->GetAttributeU32(Attribute::SampleMask),
                                              ir->Imm32((1u << samples) - 1))};
            }
            // Helper invocations exist only to provide derivatives and cover no samples, so they
            // see an empty mask.
            ir->SetVectorReg(reg, IR::U32{ir->Select(
                                      ir->GetAttributeU1(Attribute::IsHelperInvocation),
                                      ir->Imm32(0u), mask)});
        }
    }
}

// Fills the scalar registers for the base vertex and instance, where the shader has them, and the
// index inputs in vector registers 0 to 3. vgpr_comp_count tells how many of the registers after
// the first are present.
void Translator::EmitVertexPrologue() {
    using IR::Attribute;
    const auto& vertex = runtime_info.sw_info.vertex;
    const s8 bv = UdRegFromShOffset(vertex.base_vertex_offset, info.hw_stage);
    const s8 bi = UdRegFromShOffset(vertex.base_instance_offset, info.hw_stage);
    // This runs after EmitPrologue has copied the user data, so the draw's actual base replaces
    // whatever the user-data copy left in that register. The same holds for the base instance
    // below.
    if (bv != -1) {
        ir->SetScalarReg(static_cast<IR::ScalarReg>(bv),
                         ir->GetAttributeU32(Attribute::BaseVertex));
    }
    if (bi != -1) {
        ir->SetScalarReg(static_cast<IR::ScalarReg>(bi),
                         ir->GetAttributeU32(Attribute::BaseInstance));
    }
    const auto vreg = [](u32 index) { return static_cast<IR::VectorReg>(index); };
    // A fetch shader that adds the vertex offset itself already reads the
    // base from that register, so the index must stay unadjusted.
    const bool fetch_adds_vertex = fetch_shader && fetch_shader->vertex_offset_sgpr != -1;
    const bool fetch_adds_instance = fetch_shader && fetch_shader->instance_offset_sgpr != -1;
    // Both sides are user-data register numbers, with -1 for absent. They are compared only when
    // both exist, and they must then name the same register.
    if (fetch_adds_vertex && bv != -1) {
        ASSERT_MSG(fetch_shader->vertex_offset_sgpr == bv,
                   "Fetch shader in indirect draw uses wrong base vertex");
    }
    if (fetch_adds_instance && bi != -1) {
        ASSERT_MSG(fetch_shader->instance_offset_sgpr == bi,
                   "Fetch shader in indirect draw uses wrong base instance");
    }
    IR::U32 vertex_id = ir->GetAttributeU32(Attribute::VertexId);
    if (bv != -1 && !fetch_adds_vertex) {
        vertex_id = IR::U32{ir->ISub(vertex_id, ir->GetAttributeU32(Attribute::BaseVertex))};
    }
    ir->SetVectorReg(vreg(0), vertex_id);

    const u32 k = runtime_info.vgpr_comp_count;
    const auto instance_by_rate = [&](u32 rate) -> IR::U32 {
        // A step rate of 0 yields instance 0 and avoids a division by zero. Otherwise the value
        // advances once every rate instances, so instance 5 at rate 2 gives 2.
        if (rate == 0) {
            return ir->Imm32(0u);
        }
        return ir->IDiv(ir->GetAttributeU32(Attribute::InstanceId), ir->Imm32(rate));
    };
    if (info.hw_stage != HwStage::Local) {
        if (k >= 1) {
            ir->SetVectorReg(vreg(1), instance_by_rate(vertex.step_rate_0));
        }
        if (k >= 2) {
            ir->SetVectorReg(vreg(2), instance_by_rate(vertex.step_rate_1));
        }
    } else if (k >= 1) {
        ir->SetVectorReg(vreg(1), ir->Imm32(0u));
    }
    if (k >= 3) {
        IR::U32 instance_id = ir->GetAttributeU32(Attribute::InstanceId);
        if (bi != -1 && !fetch_adds_instance) {
            instance_id =
                IR::U32{ir->ISub(instance_id, ir->GetAttributeU32(Attribute::BaseInstance))};
        }
        ir->SetVectorReg(vreg(3), instance_id);
    }
}

// Derives the number of input vertices from the primitive type, then gives each vertex its ordinal
// as its offset. Three vertices put 0, 1 and 2 in registers 0, 1 and 3, and six reach up to
// register 6.
void Translator::EmitGeometryPrologue() {
    using IR::Attribute;
    const auto vreg = [](u32 index) { return static_cast<IR::VectorReg>(index); };
    u32 vertex_count = 1;
    switch (runtime_info.hw_info.geometry.in_primitive) {
    case 2:
    case 3:
        vertex_count = 2;
        break;
    case 4:
    case 6:
    case 17:
        vertex_count = 3;
        break;
    case 10:
    case 11:
        vertex_count = 4;
        break;
    case 12:
    case 13:
        vertex_count = 6;
        break;
    // Primitive types not listed above keep the initial count of one vertex.
    default:
        break;
    }
    // V2 holds the primitive id, so the vertex offsets skip it.
    for (u32 i = 0; i < vertex_count; ++i) {
        const u32 reg = i < 2 ? i : i + 1;
        ir->SetVectorReg(vreg(reg), ir->Imm32(i));
    }
    ir->SetVectorReg(vreg(2), ir->GetAttributeU32(Attribute::PrimitiveId));
}

} // namespace Shader::Gcn
