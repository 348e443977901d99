/*
 * Maps one memory file at the fixed guest addresses and again at a free address, and keeps a table
 * of per-page limits that both protection paths consult. ProtectGuest writes that table;
 * ProtectForRuntime reads it to cap what the runtime asks, and BackingWriteRefused reads it to
 * turn down writes through the second view, which page protection does not reach. MapGuestMemory
 * has to succeed before guest addresses or backing pointers are used. Allocation moves a single
 * mark upwards and nothing is given back. SIGSEGV goes to the installed handler first, then to the
 * thread's recovery point, then to the default action.
 */
#include "guest_memory.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <utility>
#include <sys/mman.h>
#include <unistd.h>

// Null, or the current thread's sigjmp_buf, to which OnSegv jumps when the handler declines a
// fault.
extern "C" thread_local void* runtime_fault_recover;

namespace Host {
namespace {

constexpr std::uint64_t kPageSize = 0x1000;
constexpr std::uint64_t kGuestPages = kGuestSize / kPageSize;

// What the game takes away from each guest page, as bits; read by the
// runtime's protection requests, which may come from inside a fault handler.
constexpr std::uint8_t kNoCpuWrite = 1;
constexpr std::uint8_t kNoGpuWrite = 2;
// One entry per guest page, 131072 in all, starting at zero, which limits nothing. Entries cover
// the unbacked region too, where only the GPU bit has an effect.
std::atomic<std::uint8_t> g_page_limits[kGuestPages];

// The address must lie in guest memory, since the index is not checked here.
std::uint8_t LimitsAt(std::uint64_t address) {
    return g_page_limits[(address - kGuestBase) / kPageSize].load(std::memory_order_relaxed);
}

std::uint8_t* g_backing = nullptr;
// Everything below this mark is handed out, claimed or skipped; it only rises.
std::atomic<std::uint64_t> g_next_free{kBackedRegion.start};
std::atomic<bool> g_record_protect_calls{false};
std::mutex g_protect_calls_mutex;
std::vector<ProtectCall> g_protect_calls;
std::atomic<FaultHandler> g_fault_handler{nullptr};

void OnSegv(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
    const FaultHandler handler = g_fault_handler.load();
    // Nonzero means the fault was taken: returning runs the faulting instruction again.
    if (handler != nullptr && handler(context, address) != 0) {
        return;
    }
    // A thread with a recovery point armed gets the fault back there.
    if (runtime_fault_recover != nullptr) {
        siglongjmp(*static_cast<sigjmp_buf*>(runtime_fault_recover), 1);
    }
    // With the default action restored, the raised signal ends the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

} // namespace

bool MapGuestMemory() {
    // Mapped once per process; tests of one executable each ask for it.
    if (g_backing != nullptr) {
        return true;
    }
    const int fd = memfd_create("quarn-guest", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kGuestSize)) != 0) {
        std::perror("quarn-host: guest memory file");
        return false;
    }
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. Kernels that don't know
    // the flag may map elsewhere, so the result is compared with kGuestBase below.
    void* guest = mmap(reinterpret_cast<void*>(kGuestBase), kGuestSize, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    void* backing = mmap(nullptr, kGuestSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The two mappings keep the memory file alive without its descriptor.
    close(fd);
    if (guest != reinterpret_cast<void*>(kGuestBase) || backing == MAP_FAILED) {
        std::perror("quarn-host: mapping guest memory");
        return false;
    }
    // Outside the backed region the guest addresses cannot be touched.
    mprotect(reinterpret_cast<void*>(kBackedRegion.end), kGuestBase + kGuestSize - kBackedRegion.end,
             PROT_NONE);
    // Set last, because a non-null g_backing is what marks the mapping as done.
    g_backing = static_cast<std::uint8_t*>(backing);
    return true;
}

const Region* FindRegion(std::uint64_t address) {
    for (const Region* region : {&kBackedRegion, &kUnbackedRegion}) {
        if (address >= region->start && address < region->end) {
            return region;
        }
    }
    return nullptr;
}

bool InGuest(std::uint64_t address, std::uint64_t size) {
    // The whole range must fit the region that holds its first byte; comparing with the room left
    // avoids overflow in address + size.
    const Region* region = FindRegion(address);
    return region != nullptr && size <= region->end - address;
}

std::uint8_t* BackingPointer(std::uint64_t address) {
    return g_backing + (address - kGuestBase);
}

std::uint64_t AllocateGuest(std::uint64_t size, std::uint64_t alignment) {
    std::uint64_t current = g_next_free.load();
    for (;;) {
        // Rounds up to the alignment, which must be a power of two: 0x10000010 with 0x1000 gives
        // 0x10001000.
        const std::uint64_t start = (current + alignment - 1) & ~(alignment - 1);
        if (start >= kBackedRegion.end || size > kBackedRegion.end - start) {
            return 0;
        }
        // A failed exchange reloads current, so the start is worked out again from the new mark.
        if (g_next_free.compare_exchange_weak(current, start + size)) {
            return start;
        }
    }
}

bool ClaimGuest(std::uint64_t address, std::uint64_t size) {
    if (address < kBackedRegion.start || address >= kBackedRegion.end ||
        size > kBackedRegion.end - address) {
        return false;
    }
    std::uint64_t current = g_next_free.load();
    // Space between the old mark and the claimed address is skipped for good. Once another thread
    // moves the mark past the address, the claim fails.
    while (current <= address) {
        if (g_next_free.compare_exchange_weak(current, address + size)) {
            return true;
        }
    }
    return false;
}

// Calls may be recorded inside a fault handler: room is made ahead, so that
// recording them does not allocate.
constexpr std::size_t kProtectCallRoom = 4096;

void SetRecordProtectCalls(bool on) {
    if (on) {
        std::lock_guard lock{g_protect_calls_mutex};
        g_protect_calls.reserve(kProtectCallRoom);
    }
    g_record_protect_calls.store(on);
}

void RecordProtectCall(const ProtectCall& call) {
    if (!g_record_protect_calls.load()) {
        return;
    }
    std::lock_guard lock{g_protect_calls_mutex};
    g_protect_calls.push_back(call);
}

std::vector<ProtectCall> TakeProtectCalls() {
    std::vector<ProtectCall> fresh;
    // Room is made before the lock is taken, and the vector swapped in already has it for later
    // recording.
    fresh.reserve(kProtectCallRoom);
    std::lock_guard lock{g_protect_calls_mutex};
    return std::exchange(g_protect_calls, std::move(fresh));
}

void InstallFaultHandler(FaultHandler handler) {
    g_fault_handler.store(handler);
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    // SA_NODEFER leaves SIGSEGV unblocked inside the handler, so the raise in OnSegv acts at once
    // and a jump out does not leave the signal blocked.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

bool ProtectGuest(std::uint64_t address, std::uint64_t size, GameProtection protection) {
    if (address < kGuestBase || size > kGuestBase + kGuestSize - address) {
        return false;
    }
    // Widens to whole pages: 0x10000800 with size 0x1000 covers 0x10000000 up to 0x10002000, two
    // pages.
    const std::uint64_t start = address & ~(kPageSize - 1);
    const std::uint64_t end = (address + size + kPageSize - 1) & ~(kPageSize - 1);
    const std::uint8_t limits = (protection.cpu_write ? 0 : kNoCpuWrite) |
                                (protection.gpu_write ? 0 : kNoGpuWrite);
    for (std::uint64_t page = start; page < end; page += kPageSize) {
        g_page_limits[(page - kGuestBase) / kPageSize].store(limits, std::memory_order_relaxed);
    }
    // Only backed memory is reachable at its guest addresses.
    const std::uint64_t backed_end = std::min(end, kBackedRegion.end);
    if (start < backed_end) {
        const int access = PROT_READ | (protection.cpu_write ? PROT_WRITE : 0);
        return mprotect(reinterpret_cast<void*>(start), backed_end - start, access) == 0;
    }
    return true;
}

void ProtectForRuntime(std::uint64_t address, std::uint64_t size, bool read, bool write) {
    const std::uint64_t page_start = address & ~(kPageSize - 1);
    const std::uint64_t page_end = (address + size + kPageSize - 1) & ~(kPageSize - 1);
    const Region* region = FindRegion(page_start);
    if (region == nullptr || !region->backed || page_end > region->end) {
        return;
    }
    // Pages whose game protection differs are protected in runs of their own.
    std::uint64_t run = page_start;
    // If the middle one of three pages is closed to CPU writes, a read-write request becomes three
    // calls: read-write, read-only, read-write.
    while (run < page_end) {
        const bool cpu_write = (LimitsAt(run) & kNoCpuWrite) == 0;
        std::uint64_t run_end = run + kPageSize;
        while (run_end < page_end && ((LimitsAt(run_end) & kNoCpuWrite) == 0) == cpu_write) {
            run_end += kPageSize;
        }
        const int access = (read ? PROT_READ : 0) | (write && cpu_write ? PROT_WRITE : 0);
        mprotect(reinterpret_cast<void*>(run), run_end - run, access);
        run = run_end;
    }
}

namespace {
std::atomic<std::uint64_t> g_refused_start{0};
std::atomic<std::uint64_t> g_refused_end{0};
} // namespace

void RefuseBackingWrites(std::uint64_t start, std::uint64_t end) {
    g_refused_start.store(start);
    g_refused_end.store(end);
}

bool BackingWriteRefused(std::uint64_t address, std::uint64_t size) {
    // An empty write would make the last-byte computation below wrap.
    if (size == 0) {
        return false;
    }
    const std::uint64_t start = g_refused_start.load();
    const std::uint64_t end = g_refused_end.load();
    // Half-open ranges overlap when each starts before the other ends; with both bounds at their
    // initial 0 this never holds.
    if (address < end && start < address + size) {
        return true;
    }
    const std::uint64_t last = address + size - 1;
    // Visits each page touched: two bytes at 0x10000FFF end at 0x10001000, so two pages are
    // checked. The guest range test comes first because LimitsAt indexes the table unchecked.
    for (std::uint64_t page = address & ~(kPageSize - 1); page <= last; page += kPageSize) {
        if (page >= kGuestBase && page - kGuestBase < kGuestSize &&
            (LimitsAt(page) & kNoGpuWrite) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace Host
