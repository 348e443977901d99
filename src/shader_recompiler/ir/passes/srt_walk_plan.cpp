/*
 * Stores, checks and compiles plans for copying resource-table dwords into a flat buffer.
 * PlanWriter and PlanReader are mirror images of one byte format; a decoded plan must also pass
 * SlotOrderCheck before GenerateSrtWalker turns it into x86-64 code through WalkerEmitter. Slot
 * numbers are not stored with the loads but follow from the walk order, counted from
 * kFirstSrtSlot: first all loads of a table, then the tables below them in turn. The checker and
 * the emitter have to keep to the same order, or a Slot expression would read another load's
 * dword.
 */
#include "shader_recompiler/ir/passes/srt_walk_plan.h"

#include <cstring>
#include <mutex>

#include <xbyak/xbyak.h>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"

namespace Shader {
namespace {

using namespace Xbyak::util;
using Kind = SrtExpr::Kind;

constexpr u32 kPlanMagic = 0x31545253; // "SRT1"
// Keeps the low 48 bits of a table pointer; whatever the upper 16 bits hold is dropped before the
// dereference.
constexpr u64 kAddressMask = 0xFFFFFFFFFFFFull;
constexpr u32 kUserDataDwords = 16;
// A table offset as a displacement: dword index * 4 within a signed 32-bit
// displacement.
constexpr u32 kMaxImmediateOffset = 0x1FFFFFFF;
constexpr u32 kMaxSlots = 0xFFFF;
// Nesting bounds for stored plans; each level costs the walker 8 bytes of
// stack. Generated plans that go deeper are simply not restored.
constexpr u32 kMaxExprDepth = 32;
constexpr u32 kMaxTableDepth = 16;
constexpr u32 kMaxRoots = 16;

bool IsBinary(Kind kind) {
    return kind >= Kind::Add && kind <= Kind::UMax;
}

// The stored form omits operand counts, so writer and reader agree only if an expression has
// exactly this many args.
u32 ArgCount(Kind kind) {
    if (IsBinary(kind)) {
        return 2;
    }
    switch (kind) {
    case Kind::Not:
        return 1;
    case Kind::BitFieldUExtract:
        return 3;
    default:
        return 0;
    }
}

// ---- stored form ----

class PlanWriter {
public:
    template <typename T>
    void Put(T value) {
        const auto at = bytes.size();
        bytes.resize(at + sizeof(T));
        // Copied bytewise because fields follow each other without padding and may be unaligned;
        // the byte order is the host's.
        std::memcpy(bytes.data() + at, &value, sizeof(T));
    }
    // Writes in prefix order: an Add of UserData 3 and Slot 20 takes 1 + 2 + 3 = 6 bytes.
    void Expr(const SrtExpr& e) {
        Put(static_cast<u8>(e.kind));
        switch (e.kind) {
        case Kind::Imm:
            Put(e.value);
            break;
        case Kind::UserData:
            Put(static_cast<u8>(e.value));
            break;
        case Kind::Slot:
            Put(static_cast<u16>(e.value));
            break;
        default:
            for (const SrtExpr& arg : e.args) {
                Expr(arg);
            }
            break;
        }
    }
    void Table(const SrtTable& table) {
        Put(static_cast<u16>(table.loads.size()));
        for (const SrtLoad& load : table.loads) {
            Expr(load.offset);
            Put(static_cast<u8>(load.table != nullptr));
            if (load.table) {
                Table(*load.table);
            }
        }
    }
    std::vector<u8> bytes;
};

// Reads a stored plan, checking every field's range, the nesting and the
// number of slots.
class PlanReader {
public:
    explicit PlanReader(std::span<const u8> bytes) : bytes{bytes} {}

    std::optional<SrtWalkPlan> Plan() {
        u32 magic = 0;
        u8 roots = 0;
        if (!Get(magic) || magic != kPlanMagic || !Get(roots) || roots > kMaxRoots) {
            return std::nullopt;
        }
        SrtWalkPlan plan;
        plan.roots.resize(roots);
        for (SrtRoot& root : plan.roots) {
            u8 reg = 0;
            // The root's table address is a dword pair inside the user data.
            if (!Get(reg) || reg + 1u >= kUserDataDwords || !Table(root.table, 1)) {
                return std::nullopt;
            }
            root.user_data = reg;
        }
        if (at != bytes.size()) {
            return std::nullopt;
        }
        return plan;
    }

private:
    template <typename T>
    bool Get(T& value) {
        // The position never passes the size, so the subtraction cannot wrap. A failed read leaves
        // both the position and value unchanged.
        if (bytes.size() - at < sizeof(T)) {
            return false;
        }
        std::memcpy(&value, bytes.data() + at, sizeof(T));
        at += sizeof(T);
        return true;
    }

    // An immediate becomes an address displacement: 0x1FFFFFFF * 4 = 0x7FFFFFFC still fits, one
    // more would give 0x80000000. Computed offsets go through r10 and need no such limit.
    bool TableOffset(SrtExpr& e) {
        return Expr(e, 1) && (e.kind != Kind::Imm || e.value <= kMaxImmediateOffset);
    }

    bool Table(SrtTable& table, u32 depth) {
        u16 count = 0;
        if (depth > kMaxTableDepth || !Get(count)) {
            return false;
        }
        table.loads.resize(count);
        // Each load is stored with the table it points at; the walk order
        // (every load of a table, then the tables below) is SlotOrderCheck's.
        for (SrtLoad& load : table.loads) {
            u8 has_table = 0;
            // next_slot runs on across tables and roots, so the limit applies to the plan as a
            // whole.
            if (!TableOffset(load.offset) || !Get(has_table) || has_table > 1 ||
                next_slot >= kMaxSlots) {
                return false;
            }
            ++next_slot;
            if (has_table) {
                load.table = std::make_unique<SrtTable>();
                if (!Table(*load.table, depth + 1)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool Expr(SrtExpr& e, u32 depth) {
        u8 kind = 0;
        // The kind is range-checked before the cast, so the switch below sees only known kinds.
        if (depth > kMaxExprDepth || !Get(kind) || kind > static_cast<u8>(Kind::BitFieldUExtract)) {
            return false;
        }
        e.kind = static_cast<Kind>(kind);
        switch (e.kind) {
        case Kind::Imm:
            return Get(e.value);
        case Kind::UserData: {
            u8 reg = 0;
            if (!Get(reg) || reg >= kUserDataDwords) {
                return false;
            }
            e.value = reg;
            return true;
        }
        // Any 16-bit number is accepted here; SlotOrderCheck decides whether that slot is filled
        // by then.
        case Kind::Slot: {
            u16 slot = 0;
            if (!Get(slot)) {
                return false;
            }
            e.value = slot;
            return true;
        }
        default:
            e.args.resize(ArgCount(e.kind));
            for (SrtExpr& arg : e.args) {
                if (!Expr(arg, depth + 1)) {
                    return false;
                }
            }
            return true;
        }
    }

    std::span<const u8> bytes;
    std::size_t at = 0;
    u32 next_slot = kFirstSrtSlot;
};

// Whether every slot an expression reads was filled before it runs, walking
// the plan in the order the walker runs.
class SlotOrderCheck {
public:
    bool Plan(const SrtWalkPlan& plan) {
        for (const SrtRoot& root : plan.roots) {
            if (!Table(root.table)) {
                return false;
            }
        }
        return true;
    }

private:
    // Mirrors WalkerEmitter::Table. The second load may read the slot of the first, but the first
    // may not read its own, as filled grows only after the check.
    bool Table(const SrtTable& table) {
        for (const SrtLoad& load : table.loads) {
            if (!Reads(load.offset)) {
                return false;
            }
            ++filled;
        }
        for (const SrtLoad& load : table.loads) {
            if (load.table && (!Reads(load.offset) || !Table(*load.table))) {
                return false;
            }
        }
        return true;
    }
    bool Reads(const SrtExpr& e) const {
        if (e.kind == Kind::Slot && (e.value < kFirstSrtSlot || e.value >= filled)) {
            return false;
        }
        for (const SrtExpr& arg : e.args) {
            if (!Reads(arg)) {
                return false;
            }
        }
        return true;
    }

    u32 filled = kFirstSrtSlot;
};

// ---- code generation ----

// Emits the walker: rdi holds the current table (the user data at entry),
// rsi the flattened buffer; offsets are computed in r10d with rcx and rdx
// as scratch and the stack for intermediate values.
class WalkerEmitter {
public:
    explicit WalkerEmitter(Xbyak::CodeGenerator& gen) : c{gen} {}

    // Treats the user data as a table of its own, in which dword user_data holds the low half of
    // the root table's address.
    void Root(const SrtRoot& root) {
        SrtExpr offset;
        offset.value = root.user_data;
        Table(offset, root.table);
    }
    u32 next_slot = kFirstSrtSlot;

private:
    // Leaves the table's dword at `offset` addressable as the returned operand.
    Xbyak::RegExp TableDword(const SrtExpr& offset) {
        if (offset.kind == Kind::Imm) {
            return rdi + offset.value * 4;
        }
        Compute(offset);
        // Turns the dword index into bytes, wrapping at 32 bits. Writing r10d clears the upper
        // half of r10, so the sum with rdi takes the offset as unsigned.
        c.shl(r10d, 2);
        c.mov(r10d, r10d);
        return rdi + r10;
    }

    // Saves the parent's pointer, fetches the nested one through it, copies the loads, descends
    // and restores the parent. At offset 6 the nested 64-bit pointer lies in bytes 24 to 31 of the
    // parent.
    void Table(const SrtExpr& offset, const SrtTable& table) {
        c.push(rdi);
        c.mov(rdi, c.qword[TableDword(offset)]);
        // Loaded only after r10 may have served in the address above. The and instruction takes no
        // 64-bit immediate, hence the register.
        c.mov(r10, kAddressMask);
        c.and_(rdi, r10);
        for (const SrtLoad& load : table.loads) {
            c.mov(r10d, c.dword[TableDword(load.offset)]);
            c.mov(c.dword[rsi + next_slot * 4], r10d);
            ++next_slot;
        }
        for (const SrtLoad& load : table.loads) {
            if (load.table) {
                Table(load.offset, *load.table);
            }
        }
        c.pop(rdi);
    }

    // Leaves the value in r10d and may overwrite rcx and rdx. It must keep rsp balanced and rdi
    // and rsi intact, since callers hold operands on the stack and go on using both pointers.
    void Compute(const SrtExpr& e) {
        const Xbyak::Reg32& d = r10d;
        switch (e.kind) {
        case Kind::Imm:
            c.mov(d, e.value);
            return;
        case Kind::UserData:
        case Kind::Slot:
            // User data and slots are both read from the flat buffer, so the user data has to be
            // in it before the walker runs; the walker itself writes only from kFirstSrtSlot on.
            c.mov(d, c.dword[rsi + e.value * 4]);
            return;
        case Kind::Not:
            Compute(e.args[0]);
            c.not_(d);
            return;
        case Kind::ShiftLeft:
        case Kind::ShiftRight:
            Shift(e);
            return;
        case Kind::BitFieldUExtract:
            BitFieldUExtract(e);
            return;
        default:
            Binary(e);
            return;
        }
    }

    void Binary(const SrtExpr& e) {
        const Xbyak::Reg32& d = r10d;
        const SrtExpr& a = e.args[0];
        const SrtExpr& b = e.args[1];
        if (a.kind == Kind::Imm || b.kind == Kind::Imm) {
            const bool a_imm = a.kind == Kind::Imm;
            // An immediate on either side needs no stack. The flag a_imm records the order, which
            // matters only for Sub.
            Compute(a_imm ? b : a);
            WithImmediate(e.kind, a_imm ? a.value : b.value, a_imm);
            return;
        }
        Compute(a);
        c.push(d.cvt64());
        Compute(b);
        // At this point r10d holds b and the top of the stack holds a.
        WithStack(e.kind);
        c.add(rsp, 8);
    }

    void WithImmediate(Kind kind, u32 imm, bool imm_first) {
        const Xbyak::Reg32& d = r10d;
        switch (kind) {
        case Kind::Add:
            c.add(d, imm);
            break;
        case Kind::Sub:
            if (imm_first) {
                // Computes imm - d as -d + imm: for 10 - 3 it is -3 + 10 = 7.
                c.neg(d);
                c.add(d, imm);
            } else {
                c.sub(d, imm);
            }
            break;
        case Kind::Mul:
            c.imul(d, d, imm);
            break;
        case Kind::And:
            c.and_(d, imm);
            break;
        case Kind::Or:
            c.or_(d, imm);
            break;
        case Kind::Xor:
            c.xor_(d, imm);
            break;
        case Kind::UMin:
        case Kind::UMax:
            // A conditional move has no immediate form. For UMin with 9 in d and an immediate of
            // 5, d is above, so 5 is taken.
            c.mov(ecx, imm);
            c.cmp(d, ecx);
            kind == Kind::UMin ? c.cmova(d, ecx) : c.cmovb(d, ecx);
            break;
        default:
            UNREACHABLE();
        }
    }

    // d = (value pushed before) op d
    void WithStack(Kind kind) {
        const Xbyak::Reg32& d = r10d;
        switch (kind) {
        case Kind::Add:
            c.add(d, c.dword[rsp]);
            break;
        case Kind::Sub:
            c.neg(d);
            c.add(d, c.dword[rsp]);
            break;
        case Kind::Mul:
            c.imul(d, c.dword[rsp]);
            break;
        case Kind::And:
            c.and_(d, c.dword[rsp]);
            break;
        case Kind::Or:
            c.or_(d, c.dword[rsp]);
            break;
        case Kind::Xor:
            c.xor_(d, c.dword[rsp]);
            break;
        case Kind::UMin:
        case Kind::UMax:
            c.cmp(d, c.dword[rsp]);
            kind == Kind::UMin ? c.cmova(d, c.dword[rsp]) : c.cmovb(d, c.dword[rsp]);
            break;
        default:
            UNREACHABLE();
        }
    }

    void Shift(const SrtExpr& e) {
        const Xbyak::Reg32& d = r10d;
        const bool left = e.kind == Kind::ShiftLeft;
        const SrtExpr& base = e.args[0];
        const SrtExpr& count = e.args[1];
        if (count.kind == Kind::Imm) {
            Compute(base);
            // The mask matches what x86 does with cl in a 32-bit shift, so a count of 33 shifts by
            // 1 on either path.
            left ? c.shl(d, count.value & 31) : c.shr(d, count.value & 31);
            return;
        }
        // The count comes first because computing the base may overwrite rcx; it waits on the
        // stack until the base is done.
        Compute(count);
        if (base.kind == Kind::Imm) {
            c.mov(ecx, d);
            c.mov(d, base.value);
        } else {
            c.push(d.cvt64());
            Compute(base);
            c.pop(rcx);
        }
        left ? c.shl(d, cl) : c.shr(d, cl);
    }

    // Shifts the field down, then masks it: 0xABCD with offset 4 and count 8 gives 0xABC, then
    // 0xBC. on_stack tracks whether the shifted value lives on the stack or in r10d.
    void BitFieldUExtract(const SrtExpr& e) {
        const Xbyak::Reg32& d = r10d;
        const SrtExpr& offset = e.args[1];
        const SrtExpr& count = e.args[2];
        Compute(e.args[0]);
        bool on_stack = false;
        if (offset.kind == Kind::Imm) {
            c.shr(d, offset.value & 31);
        } else {
            c.push(d.cvt64());
            Compute(offset);
            c.mov(ecx, d);
            c.shr(c.dword[rsp], cl);
            on_stack = true;
        }
        if (count.kind == Kind::Imm) {
            if (on_stack) {
                c.pop(d.cvt64());
            }
            // A count of 32 or more keeps every bit.
            const u32 bits = count.value;
            c.and_(d, bits >= 32 ? ~u32{0} : (u32{1} << bits) - 1);
            return;
        }
        // Computing the count overwrites r10d, so the value must be on the stack by now.
        if (!on_stack) {
            c.push(d.cvt64());
        }
        Compute(count);
        // The mask is built in 64 bits, so a count of 32 gives all ones in the
        // low half instead of a 32-bit shift's wrap to 0.
        c.mov(ecx, d);
        c.mov(edx, 1);
        c.shl(rdx, cl);
        c.dec(rdx);
        c.and_(c.dword[rsp], edx);
        c.pop(d.cvt64());
    }

    Xbyak::CodeGenerator& c;
};

} // namespace

std::vector<u8> EncodeSrtWalkPlan(const SrtWalkPlan& plan) {
    PlanWriter writer;
    writer.Put(kPlanMagic);
    writer.Put(static_cast<u8>(plan.roots.size()));
    for (const SrtRoot& root : plan.roots) {
        writer.Put(static_cast<u8>(root.user_data));
        writer.Table(root.table);
    }
    return std::move(writer.bytes);
}

std::optional<SrtWalkPlan> DecodeSrtWalkPlan(std::span<const u8> bytes) {
    std::optional<SrtWalkPlan> plan = PlanReader{bytes}.Plan();
    if (!plan || !SlotOrderCheck{}.Plan(*plan)) {
        return std::nullopt;
    }
    return plan;
}

// Takes the plan as given; the checks of ranges and slot order belong to DecodeSrtWalkPlan.
void GenerateSrtWalker(const SrtWalkPlan& plan, PersistentSrtInfo& srt) {
    using namespace Optimization;
    // The generator is shared, so the lock has to cover everything from start to FinishWalker; the
    // code of two walkers could otherwise interleave.
    std::scoped_lock lock{SrtCodegenMutex()};
    RegisterSrtWalkerFaultHandler();
    Xbyak::CodeGenerator& gen = SrtCodegen();
    const u8* const start = gen.getCurr();
    WalkerEmitter emitter{gen};
    for (const SrtRoot& root : plan.roots) {
        emitter.Root(root);
    }
    gen.ret();
    srt.walker_code_size = static_cast<u64>(gen.getCurr() - start);
    srt.walker_func = FinishWalker(start);
    // next_slot is one past the last slot written, which makes it the flat buffer's length in
    // dwords.
    srt.flat_dwords = emitter.next_slot;
}

// A rejected plan returns false before any code is emitted and leaves srt unchanged.
bool GenerateStoredSrtWalker(std::span<const u8> plan_bytes, PersistentSrtInfo& srt) {
    const std::optional<SrtWalkPlan> plan = DecodeSrtWalkPlan(plan_bytes);
    if (!plan) {
        return false;
    }
    GenerateSrtWalker(*plan, srt);
    return true;
}

} // namespace Shader
