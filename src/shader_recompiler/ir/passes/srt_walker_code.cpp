/*
 * Keeps the machine code of generated SRT walkers in one arena and answers the guest memory faults
 * those walkers raise. A caller holds SrtCodegenMutex(), emits code through SrtCodegen(), and
 * passes its start to FinishWalker(), which either returns the entry of identical earlier code or
 * registers the new bytes. IsWalkerCode() limits code to the instruction forms the fault handler
 * can recover from. The handler takes no lock: it needs just the executable base, set before it is
 * registered, and the atomically published used size.
 */
#include "shader_recompiler/ir/passes/srt_walker_code.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include <xbyak/xbyak.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/log.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "core/host_imports.h"
#include "core/signal_dispatch.h"

namespace Shader::Optimization {
namespace {

// Fixed for the whole run, because Xbyak raises an error at the end of a buffer it was given
// instead of growing it. The usage line in NoteSrtCodegenUse() spells out 32 MB and has to change
// with this value.
constexpr std::size_t kArenaSize = 0x2000000;
constexpr u32 kFaultHandlerKey = 1;
// Caps the user-data dumps on stdout; the log warning for a fault is not counted against it.
constexpr u32 kMaxFaultReports = 24;

// One shared memory object mapped twice: generation and copies write through
// `writable`, walkers run from `executable`. The two views alias the same
// pages, so bytes written are at once visible to the executable view.
struct Arena {
    Arena() {
        const int fd = memfd_create("quarn-srt-walkers", MFD_CLOEXEC);
        ASSERT_MSG(fd >= 0, "Cannot create the SRT walker arena");
        // A new memory object has size 0, and touching a mapped page past its end raises SIGBUS,
        // so it gets its full size before use.
        ASSERT(ftruncate(fd, kArenaSize) == 0);
        void* rw = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* rx = mmap(nullptr, kArenaSize, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        // The mappings hold their own reference to the memory object, so the descriptor is no
        // longer needed.
        close(fd);
        ASSERT_MSG(rw != MAP_FAILED && rx != MAP_FAILED, "Cannot map the SRT walker arena");
        writable = static_cast<u8*>(rw);
        executable = static_cast<u8*>(rx);
        codegen = std::make_unique<Xbyak::CodeGenerator>(kArenaSize, writable);
    }

    u8* writable = nullptr;
    u8* executable = nullptr;
    std::unique_ptr<Xbyak::CodeGenerator> codegen;
    // The executable view's used size, published for the fault handler.
    std::atomic<std::size_t> used{0};
    // Guards the generator, the registry and the two counters below; `used` is atomic because the
    // fault handler reads it without this lock.
    std::mutex mutex;
    // Keyed by the complete code bytes, not a hash, so two walkers share an entry only when their
    // code is identical.
    std::unordered_map<std::string, SrtWalker> walkers;
    u64 reused_bytes = 0;
    u64 last_report_mib = 0;
};

// The arena is never deleted, so walkers and the fault handler can still use it while static
// destructors run at exit.
Arena& GetArena() {
    static Arena* const arena = new Arena();
    return *arena;
}

// The arena exists from library load on, so the fault handler never meets it
// half built.
[[maybe_unused]] const Arena& g_arena_at_load = GetArena();

// Null until the handler is registered; the handler takes null to mean that no fault is its own.
const u8* g_srt_codegen_start = nullptr;
std::atomic<u32> g_fault_reports{0};

// The environment is read once, on the first call. Sharing is on when the variable is unset or set
// to 1, and off when its value starts with 0.
bool SrtShareOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_SRT_SHARE");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

void NoteSrtCodegenUse(Arena& arena) {
    const u64 used = arena.codegen->getSize() >> 20;
    // Reports after at least 4 more whole MiB. With the last report at 4, 7 stays silent and 9
    // prints, after which the next one is due at 13.
    if (used < arena.last_report_mib + 4) {
        return;
    }
    arena.last_report_mib = used;
    std::printf("SRT walkers: %zu MB of 32 MB used by %zu distinct walkers (%zu MB of repeats "
                "shared)\n",
                static_cast<std::size_t>(used), arena.walkers.size(),
                static_cast<std::size_t>(arena.reused_bytes >> 20));
    std::fflush(stdout);
}

// IsWalkerCode() also tests hidden operands, which is why RSP and RFLAGS are listed: push, pop and
// the arithmetic instructions use them implicitly.
bool IsWalkerRegister(ZydisRegister reg) {
    switch (reg) {
    case ZYDIS_REGISTER_RDI:
    case ZYDIS_REGISTER_RSI:
    case ZYDIS_REGISTER_RSP:
    case ZYDIS_REGISTER_R10:
    case ZYDIS_REGISTER_R10D:
    case ZYDIS_REGISTER_RCX:
    case ZYDIS_REGISTER_ECX:
    case ZYDIS_REGISTER_CL:
    case ZYDIS_REGISTER_EDX:
    case ZYDIS_REGISTER_RDX:
    case ZYDIS_REGISTER_RFLAGS:
    case ZYDIS_REGISTER_RIP:
        return true;
    default:
        return false;
    }
}

// No jump or call is accepted, so accepted code runs straight from its first byte to its ret.
bool IsWalkerMnemonic(ZydisMnemonic mnemonic) {
    switch (mnemonic) {
    case ZYDIS_MNEMONIC_PUSH:
    case ZYDIS_MNEMONIC_POP:
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_NEG:
    case ZYDIS_MNEMONIC_IMUL:
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_NOT:
    case ZYDIS_MNEMONIC_SHL:
    case ZYDIS_MNEMONIC_SHR:
    case ZYDIS_MNEMONIC_CMP:
    case ZYDIS_MNEMONIC_CMOVNBE:
    case ZYDIS_MNEMONIC_CMOVB:
    case ZYDIS_MNEMONIC_DEC:
    case ZYDIS_MNEMONIC_RET:
        return true;
    default:
        return false;
    }
}

// A memory operand of walker code: a guest table [rdi + disp] or
// [rdi + r10], the flat buffer [rsi + disp], or a stack temporary [rsp].
bool IsWalkerMemory(const ZydisDecodedOperand& op) {
    const auto& mem = op.mem;
    // SS is the default segment of an rsp-based operand and DS that of the others; FS and GS
    // overrides are refused.
    if (mem.type != ZYDIS_MEMOP_TYPE_MEM || (mem.segment != ZYDIS_REGISTER_DS &&
                                             mem.segment != ZYDIS_REGISTER_SS)) {
        return false;
    }
    if (mem.index == ZYDIS_REGISTER_R10) {
        return mem.base == ZYDIS_REGISTER_RDI && mem.scale == 1 && !mem.disp.has_displacement;
    }
    if (mem.index != ZYDIS_REGISTER_NONE) {
        return false;
    }
    return mem.base == ZYDIS_REGISTER_RDI || mem.base == ZYDIS_REGISTER_RSI ||
           (mem.base == ZYDIS_REGISTER_RSP && mem.disp.value == 0);
}

bool IsGuestLoad(const ZydisDecodedOperand& op) {
    return op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.base == ZYDIS_REGISTER_RDI;
}

} // namespace

std::mutex& SrtCodegenMutex() {
    return GetArena().mutex;
}

Xbyak::CodeGenerator& SrtCodegen() {
    return *GetArena().codegen;
}

SrtWalker ExecutableAddress(const u8* writable) {
    const Arena& arena = GetArena();
    // Both views share offsets: a walker emitted at writable + 0x40 is entered at executable +
    // 0x40.
    return reinterpret_cast<SrtWalker>(arena.executable + (writable - arena.writable));
}

const u8* SrtCodeStart() {
    return GetArena().executable;
}

std::size_t SrtCodeUsed() {
    return GetArena().used.load(std::memory_order_acquire);
}

SrtWalker FinishWalker(const u8* start) {
    Arena& arena = GetArena();
    const u8* end = arena.codegen->getCurr();
    std::string key(reinterpret_cast<const char*>(start), end - start);
    if (SrtShareOn()) {
        if (const auto it = arena.walkers.find(key); it != arena.walkers.end()) {
            arena.reused_bytes += key.size();
            // Rewinds the generator so that the next walker overwrites the duplicate. A 0x80-byte
            // repeat emitted at offset 0x300 moves the size from 0x380 back to 0x300, and `used`
            // never counted it.
            arena.codegen->setSize(start - arena.writable);
            return it->second;
        }
    }
    const SrtWalker entry = ExecutableAddress(start);
    // Published before the entry is returned, so a thread cannot run this walker while the handler
    // still takes its addresses for foreign code.
    arena.used.store(arena.codegen->getSize(), std::memory_order_release);
    arena.walkers.emplace(std::move(key), entry);
    NoteSrtCodegenUse(arena);
    return entry;
}

bool IsWalkerCode(const u8* code, std::size_t size) {
    auto& decoder = *Common::Singleton<Common::DecoderImpl>::Instance();
    std::size_t offset = 0;
    while (offset < size) {
        ZydisDecodedInstruction inst;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops;
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, ops.data(), code + offset,
                                                    size - offset)) ||
            !IsWalkerMnemonic(inst.mnemonic) || inst.attributes & ZYDIS_ATTRIB_HAS_LOCK) {
            return false;
        }
        offset += inst.length;
        if (inst.mnemonic == ZYDIS_MNEMONIC_RET) {
            // One ret, and it ends the walker.
            return offset == size && inst.operand_count_visible == 0;
        }
        for (u32 i = 0; i < inst.operand_count; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && !IsWalkerRegister(op.reg.value)) {
                return false;
            }
            if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && !IsWalkerMemory(op)) {
                return false;
            }
        }
        // Guest tables are only read, and only by a mov into rdi or r10d:
        // the fault handler recovers exactly these.
        for (u32 i = 0; i < inst.operand_count_visible; ++i) {
            if (!IsGuestLoad(ops[i])) {
                continue;
            }
            // The memory operand has to be the source: mov r10d, [rdi+8] passes, while mov
            // [rdi+8], ecx has it as operand 0 and is refused.
            const bool load = inst.mnemonic == ZYDIS_MNEMONIC_MOV && i == 1 &&
                              ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                              (ops[0].reg.value == ZYDIS_REGISTER_RDI ||
                               ops[0].reg.value == ZYDIS_REGISTER_R10D);
            if (!load) {
                return false;
            }
        }
    }
    // Code that ends without a ret is refused, and so is a size of 0.
    return false;
}

void RegisterSrtWalkerFaultHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Set before registration, since the handler compares fault addresses against it from its
        // first call on.
        g_srt_codegen_start = GetArena().executable;
        // The handler decodes inside the fault: the decoder must exist first.
        Common::Singleton<Common::DecoderImpl>::Instance();
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterHandler(
            SrtWalkerSignalHandler, kFaultHandlerKey);
    });
}

bool SrtWalkerSignalHandler(void* context, void* fault_address) {
    const u64 rip = Common::GetRip(context);
    const auto start = reinterpret_cast<u64>(g_srt_codegen_start);
    // Only a fault raised by an instruction inside the used part of the executable view is
    // handled, and only while no runtime_fault_recover is set.
    if (start == 0 || rip < start || rip >= start + SrtCodeUsed() ||
        runtime_fault_recover != nullptr) {
        return false;
    }
    // Walker bytes are shared by every thread running the walker, so they
    // stay as they are: the faulting load is carried out here, reading 0,
    // and the thread resumes after it. A later walk loads again, and sees the
    // table once it is mapped.
    ZydisDecodedInstruction inst;
    std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops;
    const bool decoded = ZYAN_SUCCESS(Common::Singleton<Common::DecoderImpl>::Instance()
                                          ->decodeInstruction(inst, ops.data(),
                                                              reinterpret_cast<const void*>(rip)));
    ASSERT(decoded && inst.mnemonic == ZYDIS_MNEMONIC_MOV &&
           ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
           ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY);
    auto& gregs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    switch (ops[0].reg.value) {
    case ZYDIS_REGISTER_RDI:
        // A table pointer read as 0 usually makes the loads through it fault as well; those come
        // back here and also read 0.
        gregs[REG_RDI] = 0;
        break;
    case ZYDIS_REGISTER_R10D:
        // A 32-bit write clears the upper half too.
        gregs[REG_R10] = 0;
        break;
    default:
        UNREACHABLE_MSG("Unsupported register for SRT walker patch");
    }
    // Resumes behind the load: a 4-byte mov at 0x1000 continues at 0x1004. Without this step the
    // same load would fault again forever.
    gregs[REG_RIP] = static_cast<greg_t>(rip + inst.length);
    g_srt_walk_faulted = true;
    LOG_WARNING("Render.Recompiler", "SRT walker load at {:#x} read 0, fault address {}", rip,
                fault_address);
    const Info* info = g_srt_walking;
    // The null test comes first, so a fault with no walk on record does not use up one of the
    // reports.
    if (info != nullptr && g_fault_reports.fetch_add(1) < kMaxFaultReports) {
        std::string words;
        const std::span<const u32> user_data = info->ud_words;
        for (std::size_t i = 0; i < std::min<std::size_t>(user_data.size(), 16); ++i) {
            words += fmt::format(" {:08x}", user_data[i]);
        }
        std::printf("SRT walk fault: shader %016llx (stage %u) fault %p; user data%s\n",
                    static_cast<unsigned long long>(info->program_hash),
                    static_cast<unsigned>(info->sw_stage), fault_address, words.c_str());
        std::fflush(stdout);
    }
    return true;
}

} // namespace Shader::Optimization
