/*
 * Records reported memory writes in a lock-free ring and, given the register context of a fault,
 * prints to stderr the ones that may explain it. Note and NoteIntent filter by mode and pass on to
 * Record, which stamps the write, claims a slot by advancing a shared counter and stores the entry
 * there. Small writes are also searched for one particular word, and matches go to a second,
 * smaller ring. The dump walks both rings against the registers, while other threads may still be
 * recording.
 */
#include "shim/quarn_write_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <x86intrin.h>

#include "core/host_imports.h"

namespace QuarnWriteLog {
namespace {

constexpr u64 kRingSize = 1ULL << 20;
// Matches have a ring of their own, so they outlive the moment when ordinary writes have gone
// round the big one.
constexpr u64 kHitRingSize = 256;
// This is kMark in the upper 32-bit half above a zero lower half. The search in Record wants this
// exact word, while HasMark accepts the mark in either half.
constexpr u64 kPatternWord = 0x5300000000ULL;
constexpr u32 kMark = 0x53;
constexpr double kAssumedTscHz = 3'000'000'000.0;

// The ring is mapped at the first recording, not kept as static storage: a
// process that never logs holds no 40 MiB of it (which a leak checker would
// otherwise scan at every exit). Mapping is one system call, so recording
// still never enters the allocator.
constexpr std::size_t kRingBytes = sizeof(Entry) * kRingSize;
std::atomic<Entry*> g_ring{nullptr};
// Counts upwards without wrapping to the ring size; the slot is the count modulo kRingSize. That
// lets the dump tell how many entries are still held.
std::atomic<u64> g_head{0};
std::array<Entry, kHitRingSize> g_hits;
std::atomic<u64> g_hits_head{0};

thread_local u32 t_thread_id = 0;
thread_local bool t_thread_id_known = false;

// The ring, mapped by the first caller; null only when the mapping failed.
Entry* MappedRing() {
    Entry* ring = g_ring.load(std::memory_order_acquire);
    if (ring != nullptr) {
        return ring;
    }
    void* const mapped = mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    Entry* const fresh = static_cast<Entry*>(mapped);
    // On failure the exchange writes the winner's pointer into ring, which is why the losing
    // thread can unmap its own block and return ring.
    if (!g_ring.compare_exchange_strong(ring, fresh, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        // Another thread mapped it first.
        munmap(mapped, kRingBytes);
        return ring;
    }
    return fresh;
}

u32 ThreadId() {
    // Cached per thread, so the system call is made once in each thread and not for each write.
    if (!t_thread_id_known) {
        t_thread_id = static_cast<u32>(syscall(SYS_gettid));
        t_thread_id_known = true;
    }
    return t_thread_id;
}

void Store(Entry& slot, const Entry& entry) {
    // Every field goes through atomic_ref because a dump may read the slot while another thread
    // fills it; plain accesses would be a data race.
    std::atomic_ref{slot.address}.store(entry.address, std::memory_order_release);
    std::atomic_ref{slot.length}.store(entry.length, std::memory_order_release);
    std::atomic_ref{slot.first_word}.store(entry.first_word, std::memory_order_relaxed);
    std::atomic_ref{slot.stamp}.store(entry.stamp, std::memory_order_relaxed);
    std::atomic_ref{slot.source}.store(entry.source, std::memory_order_relaxed);
    std::atomic_ref{slot.thread}.store(entry.thread, std::memory_order_release);
}

Entry Load(const Entry& slot) {
    Entry entry;
    // atomic_ref needs a non-const object here, hence the casts; the slot is only read.
    entry.address = std::atomic_ref{const_cast<u64&>(slot.address)}.load(std::memory_order_acquire);
    entry.length = std::atomic_ref{const_cast<u64&>(slot.length)}.load(std::memory_order_acquire);
    entry.first_word = std::atomic_ref{const_cast<u64&>(slot.first_word)}.load(std::memory_order_relaxed);
    entry.stamp = std::atomic_ref{const_cast<u64&>(slot.stamp)}.load(std::memory_order_relaxed);
    entry.source = std::atomic_ref{const_cast<u32&>(slot.source)}.load(std::memory_order_relaxed);
    entry.thread = std::atomic_ref{const_cast<u32&>(slot.thread)}.load(std::memory_order_acquire);
    return entry;
}

void PrintEntry(const char* label, const Entry& entry, u64 now) {
    // The stamp is a raw cycle count, so the age is an estimate that holds for a 3 GHz counter:
    // 1,500,000,000 ticks print as 0.500 s.
    const double age = static_cast<double>(now - entry.stamp) / kAssumedTscHz;
    std::fprintf(stderr, "Write log: %s %s %#llx +%llu first %#llx tid %u, %.3f s before the fault\n",
                 label, SourceName(entry.source), static_cast<unsigned long long>(entry.address),
                 static_cast<unsigned long long>(entry.length),
                 static_cast<unsigned long long>(entry.first_word), entry.thread, age);
}

// Reads one word near a register without risking a second fault: through the
// host's backing store first, then through a read the kernel checks.
bool SafeReadWord(u64 address, u64& value) {
    if (runtime_memory_read_backing(address, &value, sizeof(value)) != 0) {
        return true;
    }
    // The process reads its own memory through the kernel, so an unmapped address makes the call
    // fail and raises no signal. Anything other than the full 8 bytes counts as unreadable.
    iovec local{&value, sizeof(value)};
    iovec remote{reinterpret_cast<void*>(address), sizeof(value)};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == sizeof(value);
}

bool HasMark(u64 word) {
    return static_cast<u32>(word) == kMark || static_cast<u32>(word >> 32) == kMark;
}

} // namespace

int Mode() {
    // Read from the environment once; an unset variable or text that is not a number gives 0,
    // which turns logging off.
    static const int mode = [] {
        const char* value = std::getenv("QUARN_WRITE_LOG");
        return value != nullptr ? std::atoi(value) : 0;
    }();
    return mode;
}

bool Enabled() {
    return Mode() == 1;
}

void Note(u64 address, const void* data, u64 length, Source source) {
    // Note records in mode 1 only and NoteIntent in mode 2 only, so one run never mixes the two
    // kinds. Record itself does not look at the mode.
    if (Mode() == 1) {
        Record(address, data, length, source);
    }
}

void NoteIntent(u64 address, const void* data, u64 length, Source source) {
    if (Mode() == 2) {
        Record(address, data, length, source);
    }
}

void Record(u64 address, const void* data, u64 length, Source source) {
    Entry entry{};
    entry.address = address;
    entry.length = length;
    if (data != nullptr) {
        // Takes at most 8 bytes. A shorter write leaves the remaining bytes zero, since the entry
        // starts out zeroed.
        std::memcpy(&entry.first_word, data, std::min<u64>(length, 8));
    }
    entry.stamp = __rdtsc();
    entry.source = static_cast<u32>(source);
    entry.thread = ThreadId();
    // fetch_add gives each writer its own number without a lock. The count advances even if the
    // ring cannot be mapped, so Count still covers that write.
    const u64 slot = g_head.fetch_add(1, std::memory_order_relaxed) % kRingSize;
    if (Entry* const ring = MappedRing(); ring != nullptr) {
        Store(ring[slot], entry);
    }

    // Keeps the search cheap: at most eight words are examined per write.
    if (length > 64 || data == nullptr) {
        return;
    }
    const auto* bytes = static_cast<const u8*>(data);
    // Visits only the aligned words that lie wholly inside the write. For 16 bytes at 0x1004 the
    // first is 0x1008, read from offset 4 of the data; the next, 0x1010, would end at 0x1018, past
    // the end at 0x1014, so the loop stops.
    for (u64 word_address = (address + 7) & ~7ULL; word_address + 8 <= address + length;
         word_address += 8) {
        u64 word = 0;
        std::memcpy(&word, bytes + (word_address - address), sizeof(word));
        if (word == kPatternWord) {
            // The address is that of the matching word, but the length is still that of the whole
            // write.
            const Entry hit{word_address, length, word, entry.stamp, entry.source, entry.thread};
            const u64 hit_slot = g_hits_head.fetch_add(1, std::memory_order_relaxed) % kHitRingSize;
            Store(g_hits[hit_slot], hit);
        }
    }
}

const char* SourceName(u32 source) {
    // Indexed by the value of Source, so the order here must follow that enum; a number beyond the
    // table prints as "?".
    static constexpr std::array<const char*, 7> kNames{
        "backing", "WriteData", "fence", "EOP (decoded)", "WriteData (decoded)",
        "EOS (decoded)", "DumpConstRam"};
    return source < kNames.size() ? kNames[source] : "?";
}

u64 Count() {
    return g_head.load(std::memory_order_acquire);
}

} // namespace QuarnWriteLog

extern "C" void quarngpu_dump_guest_writes(void* context) {
    using namespace QuarnWriteLog;
    if (Mode() == 0 || context == nullptr) {
        return;
    }
    // context must be the ucontext_t that a signal handler receives; the REG_ names index its
    // x86-64 register array.
    const auto& registers = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
    const std::array<std::pair<const char*, u64>, 8> named{{
        {"rax", static_cast<u64>(registers[REG_RAX])},
        {"rbx", static_cast<u64>(registers[REG_RBX])},
        {"rcx", static_cast<u64>(registers[REG_RCX])},
        {"rdx", static_cast<u64>(registers[REG_RDX])},
        {"rsi", static_cast<u64>(registers[REG_RSI])},
        {"rdi", static_cast<u64>(registers[REG_RDI])},
        {"r14", static_cast<u64>(registers[REG_R14])},
        {"r15", static_cast<u64>(registers[REG_R15])},
    }};
    for (const auto& [name, value] : named) {
        std::fprintf(stderr, "Write log: %s=%#llx\n", name, static_cast<unsigned long long>(value));
    }
    const u64 now = __rdtsc();

    const u64 hits = std::min(g_hits_head.load(std::memory_order_acquire), kHitRingSize);
    // The counter only grows, so this second load is never below the first and the subtraction in
    // the loop cannot wrap.
    const u64 hits_total = g_hits_head.load(std::memory_order_acquire);
    for (u64 i = hits_total - hits; i < hits_total; ++i) {
        PrintEntry("pattern", Load(g_hits[i % kHitRingSize]), now);
    }

    const u64 rax = named[0].second;
    // Eighteen words, from rax - 48 up to rax + 96, the same range that the "in block" search uses
    // below.
    for (int i = -6; i < 12; ++i) {
        const u64 address = rax + static_cast<u64>(static_cast<s64>(i) * 8);
        u64 value = 0;
        if (SafeReadWord(address, value)) {
            std::fprintf(stderr, "Write log: [%#llx] = %#llx\n",
                         static_cast<unsigned long long>(address),
                         static_cast<unsigned long long>(value));
        } else {
            std::fprintf(stderr, "Write log: [%#llx] unreadable\n",
                         static_cast<unsigned long long>(address));
        }
    }

    // Null when nothing was ever recorded.
    const Entry* const ring = g_ring.load(std::memory_order_acquire);
    const u64 total = g_head.load(std::memory_order_acquire);
    // After 1,048,577 writes the oldest entry held is number 1, because number 1,048,576 has
    // overwritten slot 0.
    const u64 oldest = total > kRingSize ? total - kRingSize : 0;
    if (total > 0 && ring != nullptr) {
        const u64 block_start = rax - 48;
        const u64 block_end = rax + 96;
        int printed = 0;
        // The test compares before it decrements, so the body sees total - 1 down to oldest,
        // newest first. The limit of 200 therefore keeps the latest matches.
        for (u64 n = total; n-- > oldest && printed < 200;) {
            const Entry entry = Load(ring[n % kRingSize]);
            // Both ranges exclude their end. With rax at 0x1000 the block starts at 0xFD0, so an
            // 8-byte write at 0xFC8 only touches it and is left out.
            if (entry.address < block_end && block_start < entry.address + entry.length) {
                PrintEntry("in block", entry, now);
                ++printed;
            }
        }
        printed = 0;
        for (u64 n = total; n-- > oldest && printed < 40;) {
            const Entry entry = Load(ring[n % kRingSize]);
            if (HasMark(entry.first_word)) {
                PrintEntry("value 0x53", entry, now);
                ++printed;
            }
        }
    }
    // Loaded again, so writes that other threads made during the printing above are included.
    const u64 newest = g_head.load(std::memory_order_acquire);
    const u64 still_held = newest > kRingSize ? newest - kRingSize : 0;
    int near_printed = 0;
    for (u64 n = newest; ring != nullptr && n-- > still_held && near_printed < 64;) {
        const Entry entry = Load(ring[n % kRingSize]);
        const bool near = std::any_of(named.begin(), named.end(), [&](const auto& reg) {
            const u64 r = reg.second;
            // Matches writes less than 4096 bytes from a register on either side. For r = 0x10000
            // an 8-byte write at 0xF000 counts, while one at 0xEFF8 does not.
            return entry.address < r + 4096 && r < entry.address + entry.length + 4096;
        });
        if (near) {
            PrintEntry("near", entry, now);
            ++near_printed;
        }
    }
    std::fprintf(stderr, "Write log: %llu writes logged\n", static_cast<unsigned long long>(newest));
}
