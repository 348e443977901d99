// The walker arena and registry: separate writable and executable views,
// sharing of identical walkers, the check on the generator's instruction
// shapes, and recovery of walkers that read guest memory without access.

#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walk_plan.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"
#include "shader_recompiler/ir/passes/walker_test_support.h"

// Per-thread recovery point of the host; the handler test arms it to see that the walker's handler
// then stands back.
extern "C" thread_local void* runtime_fault_recover;

namespace Shader::Optimization {
namespace {

using Bytes = std::vector<u8>;

// Walker-shaped code assembled apart from the arena.
class WalkerAsm : public Xbyak::CodeGenerator {
public:
    WalkerAsm() : Xbyak::CodeGenerator(4096) {}
    // Ends the code with a ret and copies it out, since the assembler's buffer goes away with the
    // object. Meant to be called once: a second call would append another ret.
    Bytes Take() {
        ret();
        return Bytes(getCode(), getCode() + getSize());
    }
};

// Follows the table address in user-data dwords 0-1 and copies dwords
// `first`, `first` + 1 of the table into flat slots 16 and 17.
Bytes TableWalker(u32 first) {
    WalkerAsm a;
    using namespace Xbyak::util;
    // The register is about to hold the table address, so the user-data pointer is saved here and
    // restored before the ret.
    a.push(rdi);
    a.mov(rdi, a.qword[rdi]);
    // Keeps the low 48 bits of the qword as the address and drops the upper sixteen.
    a.mov(r10, 0xFFFFFFFFFFFFull);
    a.and_(rdi, r10);
    // Dword indices become byte displacements: first = 2 reads at rdi + 8.
    a.mov(r10d, a.dword[rdi + first * 4]);
    a.mov(a.dword[rsi + 16 * 4], r10d);
    a.mov(r10d, a.dword[rdi + (first + 1) * 4]);
    a.mov(a.dword[rsi + 17 * 4], r10d);
    a.pop(rdi);
    return a.Take();
}

// The plan TableWalker(first) is generated from.
SrtWalkPlan TablePlan(u32 first) {
    SrtWalkPlan plan;
    SrtRoot& root = plan.roots.emplace_back();
    // Loads take flat slots in the order they are listed, beginning at 16 after the sixteen
    // user-data dwords, so this order puts `first` in slot 16.
    for (u32 dword : {first, first + 1}) {
        root.table.loads.push_back(SrtLoad{.offset = {.kind = SrtExpr::Kind::Imm, .value = dword}});
    }
    return plan;
}

// The info struct dies on return, but the entry point stays usable because the code lives in the
// arena.
SrtWalker Register(const SrtWalkPlan& plan) {
    PersistentSrtInfo srt;
    GenerateSrtWalker(plan, srt);
    return srt.walker_func;
}

// One mapping of the process as a half-open range, with the permission string as the kernel prints
// it, such as "r-xp".
struct MapsLine {
    u64 start;
    u64 end;
    std::string perms;
};

// Takes only the first two fields of each line, the address range and the permissions. The
// addresses are hexadecimal without a prefix, hence the explicit base 16.
std::vector<MapsLine> ReadMaps() {
    std::vector<MapsLine> lines;
    std::ifstream maps{"/proc/self/maps"};
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in{line};
        std::string range;
        MapsLine entry;
        in >> range >> entry.perms;
        const auto dash = range.find('-');
        entry.start = std::stoull(range.substr(0, dash), nullptr, 16);
        entry.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        lines.push_back(entry);
    }
    return lines;
}

TEST(SrtWalkerArena, NoPageIsWritableAndExecutable) {
    const SrtWalker entry = Register(TablePlan(0));
    ASSERT_NE(entry, nullptr);
    // The same arena has two addresses: this one is where walkers run, the next one is where the
    // generator writes.
    const auto exec = reinterpret_cast<u64>(SrtCodeStart());
    const auto write = reinterpret_cast<u64>(SrtCodegen().getCode());
    constexpr u64 kArena = 0x2000000;
    bool exec_seen = false;
    bool write_seen = false;
    for (const MapsLine& line : ReadMaps()) {
        // An overlap test on half-open ranges, so a mapping that only partly covers a view is
        // checked too.
        const bool in_exec = line.start < exec + kArena && exec < line.end;
        const bool in_write = line.start < write + kArena && write < line.end;
        if (!in_exec && !in_write) {
            continue;
        }
        EXPECT_FALSE(line.perms[1] == 'w' && line.perms[2] == 'x') << line.perms;
        // Records that each view was really met with its expected permissions; without this the
        // loop could pass by matching no mapping at all.
        exec_seen |= in_exec && line.perms.starts_with("r-x");
        write_seen |= in_write && line.perms.starts_with("rw-");
    }
    EXPECT_TRUE(exec_seen);
    EXPECT_TRUE(write_seen);
    // The entry lies in the executable view, and its bytes are the code.
    const auto address = reinterpret_cast<u64>(entry);
    EXPECT_GE(address, exec);
    EXPECT_LT(address, exec + SrtCodeUsed());
    const Bytes code = TableWalker(0);
    // Ties the hand-assembled TableWalker to the generator's output byte for byte, which the
    // instruction offsets in the fault test depend on.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(address), code.data(), code.size()), 0);
}

TEST(SrtWalkerArena, IdenticalCodeSharesOneEntry) {
    const SrtWalkPlan code = TablePlan(40);
    const SrtWalker first = Register(code);
    // Measured after the first registration, so any growth from here on would come from the
    // duplicate.
    const std::size_t used = SrtCodeUsed();
    EXPECT_EQ(Register(code), first);
    EXPECT_EQ(SrtCodeUsed(), used);
    // Differs from the first plan only in its load displacements, which is enough to need an entry
    // of its own.
    EXPECT_NE(Register(TablePlan(42)), first);
}

TEST(SrtWalkerArena, SharingSwitchedOffCopiesEachTime) {
    // The switch is read once: the child must start afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, as a failed expectation inside it would not count
    // in the parent. Besides a new address, the used size has to grow by exactly the walker's own
    // bytes, so entries are packed without padding.
    EXPECT_EXIT(
        {
            setenv("QUARN_SRT_SHARE", "0", 1);
            const SrtWalker first = Register(TablePlan(50));
            const std::size_t used = SrtCodeUsed();
            const SrtWalker second = Register(TablePlan(50));
            const bool copied = first != nullptr && second != nullptr && second != first &&
                                SrtCodeUsed() == used + TableWalker(50).size();
            std::exit(copied ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SrtWalkerShapes, CodeTheGeneratorNeverEmitsIsNotWalkerCode) {
    using namespace Xbyak::util;
    const auto build = [](auto&& body) {
        WalkerAsm a;
        body(a);
        return a.Take();
    };
    // Take() ends each of these with a ret, so a refusal comes from the one odd instruction and
    // not from a missing end.
    const std::vector<std::pair<const char*, Bytes>> refused{
        {"a call", build([](WalkerAsm& a) { a.call(rax); })},
        {"a store into a guest table", build([](WalkerAsm& a) { a.mov(a.dword[rdi + 4], r10d); })},
        {"a guest load into another register",
         build([](WalkerAsm& a) { a.mov(eax, a.dword[rdi + 4]); })},
        {"a guest load by another instruction",
         build([](WalkerAsm& a) { a.add(r10d, a.dword[rdi + 4]); })},
        {"a rip-relative address", build([](WalkerAsm& a) { a.mov(r10d, a.dword[rip + 0x1000]); })},
        {"a jump", build([](WalkerAsm& a) { a.jmp(rdi); })},
        {"a system call", build([](WalkerAsm& a) { a.syscall(); })},
    };
    for (const auto& [what, code] : refused) {
        EXPECT_FALSE(IsWalkerCode(code.data(), code.size())) << what;
    }
    Bytes good = TableWalker(3);
    // The unaltered walker has to pass first, or the refusals of its variants below would prove
    // nothing.
    ASSERT_TRUE(IsWalkerCode(good.data(), good.size()));
    // Bytes after the ret, a missing ret, and an altered byte.
    Bytes trailing = good;
    trailing.push_back(0x90);
    EXPECT_FALSE(IsWalkerCode(trailing.data(), trailing.size()));
    // Dropping one byte removes exactly the ret, which is a single byte long.
    EXPECT_FALSE(IsWalkerCode(good.data(), good.size() - 1));
    Bytes altered = good;
    // Byte 0 is the whole push rdi, so byte 1 begins the load of the table address.
    altered[1] = 0xFF;
    EXPECT_FALSE(IsWalkerCode(altered.data(), altered.size()));
}

// A stand-in fault context whose rip points at a walker instruction.
struct FakeFault {
    ucontext_t context{};
    // Hands out a reference, so a test can both set a register before the handler runs and read
    // what it left there.
    greg_t& Reg(int reg) {
        return context.uc_mcontext.gregs[reg];
    }
};

TEST(SrtWalkerFault, HandlerTakesOnlyWalkerFaultsWithoutRecoveryPoint) {
    // TableWalker(2): push rdi (1 byte), mov rdi, [rdi] (3), mov r10, mask
    // (10), and rdi, r10 (3), mov r10d, [rdi + 8] (4), ...
    const Bytes code = TableWalker(2);
    const SrtWalker entry = Register(TablePlan(2));
    ASSERT_NE(entry, nullptr);
    const auto table_load = reinterpret_cast<u64>(entry) + 1;
    // 1 + 3 + 10 + 3 = 17 bytes precede the first dword load.
    const auto dword_load = reinterpret_cast<u64>(entry) + 17;
    // First byte after the code in use, so the earliest address that belongs to no walker.
    const auto end = reinterpret_cast<u64>(SrtCodeStart()) + SrtCodeUsed();

    FakeFault fault;
    fault.Reg(REG_RIP) = static_cast<greg_t>(dword_load);
    // Starts as all ones, so the zero expected below can only have been put there by the handler.
    fault.Reg(REG_R10) = -1;
    g_srt_walk_faulted = false;
    EXPECT_TRUE(SrtWalkerSignalHandler(&fault.context, nullptr));
    EXPECT_EQ(fault.Reg(REG_R10), 0);
    // Execution resumes after the faulting load, which is 4 bytes long, with zero as the loaded
    // value.
    EXPECT_EQ(fault.Reg(REG_RIP), static_cast<greg_t>(dword_load + 4));
    EXPECT_TRUE(g_srt_walk_faulted);
    g_srt_walk_faulted = false;

    // The address load has another destination and length: here rdi must be cleared and rip moved
    // on by 3.
    fault.Reg(REG_RIP) = static_cast<greg_t>(table_load);
    fault.Reg(REG_RDI) = 0x1234;
    EXPECT_TRUE(SrtWalkerSignalHandler(&fault.context, nullptr));
    EXPECT_EQ(fault.Reg(REG_RDI), 0);
    EXPECT_EQ(fault.Reg(REG_RIP), static_cast<greg_t>(table_load + 3));
    g_srt_walk_faulted = false;

    // The code stays as it was: nothing was rewritten.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(entry), code.data(), code.size()), 0);
    const u64 rip = dword_load;

    // Past the used code, or with the host's recovery point armed, the fault
    // is not the walker's to handle.
    fault.Reg(REG_RIP) = static_cast<greg_t>(end);
    EXPECT_FALSE(SrtWalkerSignalHandler(&fault.context, nullptr));
    int recovery = 0;
    // Any non-null address arms the recovery point. It is cleared again below, before the local it
    // points to goes out of scope.
    runtime_fault_recover = &recovery;
    // The same rip was accepted earlier, so only the armed recovery point can explain the refusal.
    fault.Reg(REG_RIP) = static_cast<greg_t>(rip);
    EXPECT_FALSE(SrtWalkerSignalHandler(&fault.context, nullptr));
    runtime_fault_recover = nullptr;
    // Cleared after the last handled fault, so this shows that refused faults leave the flag
    // alone.
    EXPECT_FALSE(g_srt_walk_faulted);
}

// Walks a table in the stand-in host's guest memory whose page first has
// no access and is then made readable, with eight threads walking at once.
TEST(SrtWalkerFault, AFaultedWalkReadsZerosAndALaterWalkTheRealDwords) {
    ASSERT_TRUE(PassTest::UseGuestMemory());
    const u64 table = Host::AllocateGuest(0x1000);
    ASSERT_NE(table, 0u);
    // Writing through the backing pointer fills the page independently of the protection later set
    // at its guest address.
    auto* words = reinterpret_cast<u32*>(Host::BackingPointer(table));
    words[5] = 0xCAFE0005;
    words[6] = 0xCAFE0006;
    const SrtWalker walker = Register(TablePlan(5));
    ASSERT_NE(walker, nullptr);

    // Static storage lets the report hook below use the counter without capturing anything.
    static std::atomic<u32> reports{0};
    reports = 0;
    g_srt_fault_report = [](Info&) { reports.fetch_add(1); };
    const std::array<u32, 2> user_data{static_cast<u32>(table), static_cast<u32>(table >> 32)};

    constexpr int kThreads = 8;
    const auto walk_all = [&] {
        // Each thread writes only its own element, so the results need no lock.
        std::vector<std::array<u32, 2>> seen(kThreads);
        std::latch start{kThreads};
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                Info info{};
                info.ud_words = user_data;
                info.srt_state.walker_func = walker;
                // Sixteen user-data dwords plus the two loaded ones.
                info.srt_state.flat_dwords = 18;
                // Holds every thread until all eight are ready, so that the walks overlap as far
                // as possible.
                start.arrive_and_wait();
                info.RefreshFlatBuf();
                seen[t] = {info.flat_buf[16], info.flat_buf[17]};
            });
        }
        // Destroying the jthreads joins them, so all results are in before they are returned.
        threads.clear();
        return seen;
    };

    ASSERT_EQ(mprotect(reinterpret_cast<void*>(table), 0x1000, PROT_NONE), 0);
    for (const auto& flat : walk_all()) {
        EXPECT_EQ(flat[0], 0u);
        EXPECT_EQ(flat[1], 0u);
    }
    // Both dword loads fault in each walk, yet a walk reports once: eight reports, not sixteen.
    EXPECT_EQ(reports.load(), static_cast<u32>(kThreads));

    ASSERT_EQ(mprotect(reinterpret_cast<void*>(table), 0x1000, PROT_READ | PROT_WRITE), 0);
    reports = 0;
    // Runs the same walker entry again; a fault must not have changed the code for later walks.
    for (const auto& flat : walk_all()) {
        EXPECT_EQ(flat[0], 0xCAFE0005u);
        EXPECT_EQ(flat[1], 0xCAFE0006u);
    }
    EXPECT_EQ(reports.load(), 0u);
    // The hook is global, so it is taken down before other tests run.
    g_srt_fault_report = nullptr;
}

} // namespace
} // namespace Shader::Optimization
