// The guest memory bridge against the stand-in host's real guest memory.

#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ucontext.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "guest_memory.h"
#include "shim/quarngpu.h"

// The recovery point for a fault on this thread. It is thread-local, so a probe on one thread does
// not change what another thread's faults do.
extern "C" thread_local void* runtime_fault_recover;

namespace {

constexpr u64 kPage = 0x1000;

class GuestMemory : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Host::MapGuestMemory());
        Host::InstallFaultHandler(quarngpu_handle_fault);
        // The tests compare exact lists of protection calls, so recording has to be on before the
        // first Protect.
        Host::SetRecordProtectCalls(true);
    }

    // True when a write to the address completes, false when it faults.
    static bool Writes(u64 address) {
        sigjmp_buf recovery;
        // The direct call returns 0 and the write is tried; a jump back here returns nonzero,
        // which means it faulted. The second argument saves the signal mask, so a jump out of a
        // signal handler restores it and a later probe can fault again.
        if (sigsetjmp(recovery, 1) != 0) {
            runtime_fault_recover = nullptr;
            return false;
        }
        // Published only once sigsetjmp has filled the buffer, and cleared on both ways out
        // because the buffer lives in this stack frame. A write that completes leaves 0x1234 at
        // the address.
        runtime_fault_recover = &recovery;
        *reinterpret_cast<volatile u32*>(address) = 0x1234;
        runtime_fault_recover = nullptr;
        return true;
    }
};

TEST_F(GuestMemory, RevokeLeavesAKeptPageWritable) {
    const u64 first = Host::AllocateGuest(3 * kPage);
    const u64 middle = first + kPage;
    // Ten bytes in the middle of a page keep the whole page: the check below finds its last byte,
    // 0xFFF, kept too, while the page before it is not.
    QuarnKeepWritable(reinterpret_cast<void*>(middle + 0x800), 10, true);
    EXPECT_TRUE(Core::Memory()->KeptWritable(middle + 0xFFF, 1));
    EXPECT_FALSE(Core::Memory()->KeptWritable(first, kPage));
    Core::AddressSpace::Protect(first, 3 * kPage, Core::MemoryPermission::Read);

    // The last field is 1 where the page stays writable. The list covers both the keep and the
    // revoke, so the kept page appears twice, and the read-only change is split around it instead
    // of being one call over three pages.
    const std::vector<Host::ProtectCall> expected{
        {middle, kPage, 1, 1},
        {first, kPage, 1, 0},
        {middle, kPage, 1, 1},
        {middle + kPage, kPage, 1, 0},
    };
    EXPECT_EQ(Host::TakeProtectCalls(), expected);
    EXPECT_FALSE(Writes(first));
    EXPECT_TRUE(Writes(middle + 8));
    EXPECT_FALSE(Writes(middle + kPage));

    // The keep is released with the same address and size. The next list holds a single call over
    // all three pages, so the release changes no protection itself and the range is no longer
    // split.
    QuarnKeepWritable(reinterpret_cast<void*>(middle + 0x800), 10, false);
    EXPECT_FALSE(Core::Memory()->KeptWritable(middle, kPage));
    Core::AddressSpace::Protect(first, 3 * kPage, Core::MemoryPermission::Read);
    EXPECT_EQ(Host::TakeProtectCalls(),
              (std::vector<Host::ProtectCall>{{first, 3 * kPage, 1, 0}}));
    EXPECT_FALSE(Writes(middle + 8));
    Core::AddressSpace::Protect(first, 3 * kPage, Core::MemoryPermission::ReadWrite);
    EXPECT_TRUE(Writes(middle + 8));
}

TEST_F(GuestMemory, CopiesGiveZerosForTheUnmappedGap) {
    // The range is the last page of the backed region, the gap, and the first page of the unbacked
    // region, so its size is the gap plus two pages.
    const u64 start = Host::kBackedRegion.end - kPage;
    const u64 size = (Host::kUnbackedRegion.start + kPage) - start;
    std::memset(Host::BackingPointer(start), 0xAB, kPage);
    std::memset(Host::BackingPointer(Host::kUnbackedRegion.start), 0xCD, kPage);
    // Filled with 0x11 so that a zero in the gap must have been written by the copy and is not
    // left over from the buffer.
    std::vector<u8> copy(size, 0x11);
    Core::Memory()->CopySparseMemory(start, copy.data(), size);
    EXPECT_EQ(copy.front(), 0xAB);
    EXPECT_EQ(copy[kPage - 1], 0xAB);
    // Index kPage is the first byte of the gap, size - kPage - 1 its last, and size - kPage the
    // first byte of the second region. Checking both sides of each edge catches a copy that is off
    // by one.
    EXPECT_EQ(copy[kPage], 0x00);
    EXPECT_EQ(copy[size - kPage - 1], 0x00);
    EXPECT_EQ(copy[size - kPage], 0xCD);
    EXPECT_EQ(copy.back(), 0xCD);
}

TEST_F(GuestMemory, CopiesWithoutTheBackingStoreReadRegionByRegion) {
    setenv("QUARN_UPLOAD_BACKING", "0", 1);
    const u64 start = Host::kBackedRegion.end - kPage;
    const u64 size = (Host::kUnbackedRegion.start + kPage) - start;
    std::memset(Host::BackingPointer(start), 0xAB, kPage);
    // This page is filled through its backing pointer, so the zero expected at the end of the copy
    // shows that the serial path did not take the bytes from there.
    std::memset(Host::BackingPointer(Host::kUnbackedRegion.start), 0xCD, kPage);
    std::vector<u8> copy(size, 0x11);
    Core::CopySparseSerial(start, copy.data(), size);
    EXPECT_EQ(copy.front(), 0xAB);
    EXPECT_EQ(copy[kPage], 0x00);
    // Memory that cannot be read at its guest addresses reads as zeros here.
    EXPECT_EQ(copy.back(), 0x00);
}

// Runs each job at once on the calling thread, in index order, and notes how many pieces were
// asked for. A copy is therefore finished when ParallelFor returns, and the context need not
// outlive the call.
class RecordingPool final : public Core::CopyPool {
public:
    bool Enabled() const override {
        return true;
    }
    void ParallelFor(u64 count, void (*job)(void*, u64), void* context) override {
        counts.push_back(count);
        for (u64 i = 0; i < count; ++i) {
            job(context, i);
        }
    }
    std::vector<u64> counts;
};

TEST_F(GuestMemory, LargeCopiesSplitIntoHalfMegabytePieces) {
    RecordingPool pool;
    Core::SetCopyPool(&pool);
    const u64 start = Host::AllocateGuest(2ULL << 20);
    // Marks the first byte of each page with its page number. There are 512 pages, so the value
    // wraps at 256, but neighbouring pieces start 128 pages apart and still differ.
    for (u64 i = 0; i < (2ULL << 20); i += kPage) {
        Host::BackingPointer(start + i)[0] = static_cast<u8>(i / kPage);
    }
    std::vector<u8> copy((2ULL << 20) + 5);
    // Exactly 2 MiB gives 4 pieces of 512 KiB. One byte less never reaches the pool, and five
    // bytes more need a fifth piece, so the counts are 4 and 5 for three copies.
    Core::Memory()->CopySparseMemory(start, copy.data(), 2ULL << 20);
    Core::Memory()->CopySparseMemory(start, copy.data(), (2ULL << 20) - 1);
    Core::Memory()->CopySparseMemory(start, copy.data(), (2ULL << 20) + 5);
    // The pool is a local, so it has to be taken out before the test returns.
    Core::SetCopyPool(nullptr);
    EXPECT_EQ(pool.counts, (std::vector<u64>{4, 5}));
    for (u64 i = 0; i < (2ULL << 20); i += kPage) {
        ASSERT_EQ(copy[i], static_cast<u8>(i / kPage)) << i;
    }
}

TEST_F(GuestMemory, BackingWritesAndTheirWindows) {
    const u64 address = Host::AllocateGuest(0x20000, 0x10000);
    const u32 value = 0xFEEDF00D;
    EXPECT_FALSE(Core::Memory()->BackingWritten(address, 4));
    // Four bytes at 0xFFFE cross a 64 KiB boundary, two on each side, so both windows count as
    // written. The first byte of one and the tail of the other report true although neither was
    // touched, and the window after them stays false.
    EXPECT_TRUE(Core::Memory()->TryWriteBacking(reinterpret_cast<void*>(address + 0xFFFE), &value,
                                                sizeof(value)));
    EXPECT_TRUE(Core::Memory()->BackingWritten(address, 1));
    EXPECT_TRUE(Core::Memory()->BackingWritten(address + 0x1FFF0, 8));
    EXPECT_FALSE(Core::Memory()->BackingWritten(address + 0x20000, 8));
    // An empty range is never written, even inside a written window.
    EXPECT_FALSE(Core::Memory()->BackingWritten(address, 0));
    // This range ends four bytes past 1 << 40 and is reported as written, while a write that
    // starts at that address is refused below.
    EXPECT_TRUE(Core::Memory()->BackingWritten((1ULL << 40) - 4, 8));

    u32 read_back = 0;
    EXPECT_TRUE(Core::Memory()->TryReadBacking(address + 0xFFFE, &read_back, sizeof(read_back)));
    EXPECT_EQ(read_back, value);
    EXPECT_FALSE(Core::Memory()->TryWriteBacking(reinterpret_cast<void*>(1ULL << 40), &value,
                                                 sizeof(value)));
    // Only 16 bytes remain before the end of the region, so 64 is cut to 16; from the end itself
    // nothing remains.
    EXPECT_EQ(Core::Memory()->ClampRangeSize(Host::kBackedRegion.end - 16, 64), 16u);
    EXPECT_EQ(Core::Memory()->ClampRangeSize(Host::kBackedRegion.end, 64), 0u);
}

struct FaultSeen {
    u64 address = 0;
    bool write = false;
    int count = 0;
};
// Global because the handler is a plain function pointer with no argument for test state.
FaultSeen g_fault;

// Declines addresses outside guest memory. For the others it records the fault and opens the page,
// so the faulting instruction succeeds when it is run again; returning true without opening it
// would fault forever.
bool RecordingFaultHandler(void* context, void* fault_address) {
    const auto address = reinterpret_cast<u64>(fault_address);
    if (!Host::InGuest(address, 1)) {
        return false;
    }
    const auto* ucontext = static_cast<const ucontext_t*>(context);
    // Bit 1 of the x86 page fault error code is set for a write and clear for a read.
    g_fault = {address, (ucontext->uc_mcontext.gregs[REG_ERR] & 2) != 0, g_fault.count + 1};
    // Rounds down to the page start: page + 0x40 becomes page.
    Core::AddressSpace::Protect(address & ~(kPage - 1), kPage, Core::MemoryPermission::ReadWrite);
    return true;
}

TEST_F(GuestMemory, FaultsReachTheRegisteredHandler) {
    Common::Singleton<Core::SignalDispatch>::Instance()->RegisterHandler(RecordingFaultHandler, 0);
    const u64 page = Host::AllocateGuest(2 * kPage);
    Core::AddressSpace::Protect(page, kPage, Core::MemoryPermission::Read);
    *reinterpret_cast<volatile u32*>(page + 0x40) = 7;
    EXPECT_EQ(g_fault.count, 1);
    EXPECT_EQ(g_fault.address, page + 0x40);
    EXPECT_TRUE(g_fault.write);
    EXPECT_EQ(*reinterpret_cast<volatile u32*>(page + 0x40), 7u);

    // With no access at all a read faults too. The retried read sees the zero of untouched memory,
    // and the count goes from 1 to 2.
    Core::AddressSpace::Protect(page + kPage, kPage, Core::MemoryPermission::None);
    EXPECT_EQ(*reinterpret_cast<volatile u32*>(page + kPage + 8), 0u);
    EXPECT_EQ(g_fault.count, 2);
    EXPECT_EQ(g_fault.address, page + kPage + 8);
    EXPECT_FALSE(g_fault.write);
}

// Keeps the callbacks in arrival order, one letter for each kind. Invalidations are split by
// origin, 'G' when from_gpu is set and 'I' otherwise.
class RecordingListener final : public Core::GpuMemoryListener {
public:
    void RegisterMemory(VAddr address, u64 size) override {
        calls.push_back({'R', address, size});
    }
    void MapMemory(VAddr address, u64 size) override {
        calls.push_back({'M', address, size});
    }
    void UnmapMemory(VAddr address, u64 size) override {
        calls.push_back({'U', address, size});
    }
    bool InvalidateMemory(VAddr address, u64 size, bool from_gpu) override {
        calls.push_back({from_gpu ? 'G' : 'I', address, size});
        return true;
    }
    struct Call {
        char kind;
        VAddr address;
        u64 size;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

TEST_F(GuestMemory, MappingCallbacksReachTheRenderer) {
    // No listener receives this report, so 0x1000 is missing from the expected list.
    Core::Memory()->InvalidateMemory(0x1000, 4);
    RecordingListener listener;
    // Setting a listener replays the existing mappings to it, register before map for each region,
    // ahead of any later report.
    Core::Memory()->SetRasterizer(&listener);
    Core::Memory()->InvalidateMemory(0x2000, 8);
    const u64 backed_size = Host::kBackedRegion.end - Host::kBackedRegion.start;
    const u64 unbacked_size = Host::kUnbackedRegion.end - Host::kUnbackedRegion.start;
    const std::vector<RecordingListener::Call> expected{
        {'R', Host::kBackedRegion.start, backed_size},
        {'M', Host::kBackedRegion.start, backed_size},
        {'R', Host::kUnbackedRegion.start, unbacked_size},
        {'M', Host::kUnbackedRegion.start, unbacked_size},
        {'I', 0x2000, 8},
    };
    EXPECT_EQ(listener.calls, expected);
}

class CountingListener final : public Core::GpuMemoryListener {
public:
    void RegisterMemory(VAddr, u64) override {}
    void MapMemory(VAddr, u64) override {}
    void UnmapMemory(VAddr, u64) override {}
    bool InvalidateMemory(VAddr, u64, bool) override {
        // Relaxed order is enough because the totals are read after the writer has been joined.
        invalidations.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    std::atomic<u64> invalidations{0};
};

// The renderer is set and replaced on one thread while CPU writes are
// reported on another: every report reaches one of the listeners.
TEST_F(GuestMemory, RendererChangesWhileWritesAreReported) {
    CountingListener first;
    CountingListener second;
    Core::Memory()->SetRasterizer(&first);
    constexpr u64 kReports = 20000;
    std::thread writer{[] {
        for (u64 i = 0; i < kReports; ++i) {
            Core::Memory()->InvalidateMemory(0x3000, 4);
        }
    }};
    // Even steps install second and odd steps first, so the target keeps changing under the
    // writer.
    for (u32 i = 0; i < 2000; ++i) {
        Core::Memory()->SetRasterizer(i % 2 == 0 ? &second : &first);
    }
    writer.join();
    // A lost report would make the sum too small, and one delivered to both listeners would make
    // it too large.
    EXPECT_EQ(first.invalidations.load() + second.invalidations.load(), kReports);
    // Both listeners are locals, so neither may stay installed after the test.
    Core::Memory()->SetRasterizer(nullptr);
}

} // namespace
