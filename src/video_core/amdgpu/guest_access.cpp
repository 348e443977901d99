/*
 * Gives the GPU side checked access to guest memory. Place looks up the host region of a range and
 * tells whether it is mapped and whether it can be read at its own address. Read picks its path
 * from that answer, while both kinds of write share WriteThroughHost and differ only in whether
 * cached copies are dropped first. Reads and writes report failure as false after the error path
 * has run; the dword views return an empty span without a log line.
 */
#include "video_core/amdgpu/guest_access.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "core/host_imports.h"
#include "core/memory.h"

namespace AmdGpu::GuestAccess {

namespace {

struct Placement {
    bool mapped = false;
    bool direct = false;
};

// The whole range must lie in the region found for `address`; one that runs past its end counts as
// unmapped. The wrap test is needed because an overflowing sum could pass the comparison with
// `end`. An empty range is unmapped here, so callers that accept size 0 test for it beforehand.
Placement Place(VAddr address, u64 size) {
    u64 start = 0;
    u64 end = 0;
    u32 backed = 0;
    if (size == 0 || address + size < address ||
        runtime_memory_region(address, &start, &end, &backed) == 0 || address + size > end) {
        return {};
    }
    return {true, backed != 0};
}

// Words the guest or another queue may change while they are read are
// accessed whole, so that a poll never sees a torn value.
bool CopyWord(void* destination, const void* source, u64 size) {
    // One mask tests both pointers: for 8 bytes, 0x1000 and 0x2004 give 0x3004 & 7 = 4, and the
    // caller falls back to memcpy.
    const auto misaligned = (reinterpret_cast<std::uintptr_t>(source) |
                             reinterpret_cast<std::uintptr_t>(destination)) & (size - 1);
    if (size == 4 && misaligned == 0) {
        __atomic_store_n(static_cast<u32*>(destination),
                         __atomic_load_n(static_cast<const u32*>(source), __ATOMIC_RELAXED),
                         __ATOMIC_RELAXED);
        return true;
    }
    if (size == 8 && misaligned == 0) {
        __atomic_store_n(static_cast<u64*>(destination),
                         __atomic_load_n(static_cast<const u64*>(source), __ATOMIC_RELAXED),
                         __ATOMIC_RELAXED);
        return true;
    }
    return false;
}

void DirectCopy(void* destination, const void* source, u64 size) {
    if (!CopyWord(destination, source, size)) {
        std::memcpy(destination, source, size);
    }
}

void ReportUnmapped(VAddr address, u64 size, const char* purpose) {
    LOG_ERROR("Render", "{}: guest range {:#x} of {} bytes is not mapped; access skipped", purpose,
              address, size);
}

std::atomic<u32> g_refusals{0};

// Through the host's backing write; the runtime's caches drop what they hold
// of the range first when `drop_cached`.
bool WriteThroughHost(VAddr address, const void* source, u64 size, const char* purpose,
                      bool drop_cached) {
    if (size == 0) {
        return true;
    }
    if (!Place(address, size).mapped) {
        ReportUnmapped(address, size, purpose);
        return false;
    }
    Core::MemoryManager& memory = *Core::Memory();
    if (Core::GpuMemoryListener* caches = memory.Rasterizer(); drop_cached && caches != nullptr) {
        caches->InvalidateMemory(address, size, true);
    }
    if (memory.TryWriteBacking(reinterpret_cast<void*>(address), source, size)) {
        return true;
    }
    ReportRefused(address, size, purpose);
    return false;
}

} // namespace

std::span<const u32> Dwords(VAddr address, u64 dwords) {
    // The limit keeps dwords * 4 from wrapping: 2^62 + 1 dwords would otherwise be checked as 4
    // bytes and returned as a huge span.
    if ((address & 3) != 0 || dwords > (~u64{0} >> 2) || !Place(address, dwords * 4).direct) {
        return {};
    }
    return {reinterpret_cast<const u32*>(address), static_cast<std::size_t>(dwords)};
}

std::span<const u32> ReadableDwords(VAddr address, u64 dwords) {
    u64 start = 0;
    u64 end = 0;
    u32 backed = 0;
    if ((address & 3) != 0 || runtime_memory_region(address, &start, &end, &backed) == 0 ||
        backed == 0 || end <= address) {
        return {};
    }
    // Clamped to the region: 16 dwords asked for 8 bytes before its end give 2. A partial dword at
    // the end is left out.
    const u64 readable = std::min<u64>(dwords, (end - address) / 4);
    return {reinterpret_cast<const u32*>(address), static_cast<std::size_t>(readable)};
}

bool Read(VAddr address, void* destination, u64 size, const char* purpose) {
    if (size == 0) {
        return true;
    }
    const Placement placement = Place(address, size);
    if (placement.direct) {
        DirectCopy(destination, reinterpret_cast<const void*>(address), size);
        return true;
    }
    // A backing read that fails ends in the same error line as an unmapped range.
    if (placement.mapped && runtime_memory_read_backing(address, destination, size) != 0) {
        return true;
    }
    ReportUnmapped(address, size, purpose);
    return false;
}

bool Write(VAddr address, const void* source, u64 size, const char* purpose) {
    return WriteThroughHost(address, source, size, purpose, true);
}

bool WriteLabel(VAddr address, const void* source, u64 size, const char* purpose) {
    return WriteThroughHost(address, source, size, purpose, false);
}

void ReportRefused(VAddr address, u64 size, const char* purpose) {
    // The atomic counter hands each refusal its own number, so two threads cannot print the same
    // one. Number 31 is the 32nd and last line, and it announces the silence that follows.
    const u32 refusal = g_refusals.fetch_add(1, std::memory_order_relaxed);
    if (refusal >= kReportedRefusals) {
        return;
    }
    LOG_ERROR("Render", "{}: the host refuses the GPU's write of guest range {:#x} of {} bytes; "
                        "write skipped{}",
              purpose, address, size,
              refusal + 1 == kReportedRefusals ? " (later refusals are not reported)" : "");
}

} // namespace AmdGpu::GuestAccess
