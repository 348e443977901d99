#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "liverpool_fixture.h"

namespace LiverpoolTest {
namespace {

using Op = PM4ItOpcode;

class ComputeFixture : public LiverpoolFixture {
protected:
    // Maps a ring of `dwords` in guest memory on `pipe`; returns its virtual queue id.
    u32 MapRing(u32 dwords, u32 pipe = 0) {
        ring_base = Host::AllocateGuest(u64{dwords} * 4);
        read_pointer = Host::AllocateGuest(4);
        StoreU32(read_pointer, 0);
        ring_dwords = dwords;
        Liverpool::AscQueueInfo info;
        info.map_base_addr = ring_base;
        info.read_addr = read_pointer;
        info.ring_size_dw = dwords;
        info.pipe_id = pipe;
        return liverpool->compute_rings.insert(std::move(info)).index + 1;
    }

    // Writes dwords at the ring's write offset and rings the doorbell for them.
    void Ring(u32 vqid, std::span<const u32> dwords) {
        auto* ring = reinterpret_cast<u32*>(ring_base);
        std::memcpy(ring + write_offset, dwords.data(), dwords.size_bytes());
        liverpool->SubmitAsc(vqid, {ring + write_offset, dwords.size()});
        write_offset += static_cast<u32>(dwords.size());
        WaitIdle();
    }

    u64 ring_base = 0;
    u64 read_pointer = 0;
    u32 ring_dwords = 0;
    u32 write_offset = 0;
};

// A WRITE_DATA far longer than the old fixed carry, split across two doorbells:
// nothing is written until the rest arrives, and the read pointer follows the
// ring's consumed dwords modulo its size.
TEST_F(ComputeFixture, APacketSplitAtTheRingsEndRunsWhenTheRestArrives) {
    constexpr u32 kPayload = 5000;
    const u64 target = Host::AllocateGuest(kPayload * 4);
    std::memset(reinterpret_cast<void*>(target), 0, kPayload * 4);

    std::vector<u32> stream{PM4Header::Type3(Op::Nop, 0).raw, 0};
    stream.push_back(PM4Header::Type3(Op::WriteData, kPayload + 2).raw);
    stream.insert(stream.end(), {5u << 8, Low(target), High(target)});
    for (u32 i = 0; i < kPayload; ++i) {
        stream.push_back(0x1000 + i);
    }
    const u32 vqid = MapRing(static_cast<u32>(stream.size()));

    const u32 first = 2 + 1500;
    Ring(vqid, std::span<const u32>{stream}.first(first));
    EXPECT_EQ(LoadU32(read_pointer), first);
    EXPECT_EQ(LoadU32(target), 0u);

    Ring(vqid, std::span<const u32>{stream}.subspan(first));
    EXPECT_EQ(LoadU32(read_pointer), 0u) << "the whole ring was consumed";
    EXPECT_EQ(LoadU32(target), 0x1000u);
    EXPECT_EQ(LoadU32(target + (kPayload - 1) * 4), 0x1000u + kPayload - 1);
}

TEST_F(ComputeFixture, ANestedBufferRunsWithoutMovingTheReadPointer) {
    const u64 target = GuestWords({0});
    Stream nested;
    nested.Packet(Op::WriteData, {5u << 8, Low(target), High(target), 77});
    const auto buffer = nested.ToGuest();
    const auto address = reinterpret_cast<u64>(buffer.data());
    Stream ring;
    ring.Packet(Op::IndirectBuffer, {Low(address), High(address), static_cast<u32>(buffer.size())});
    const u32 vqid = MapRing(64);
    Ring(vqid, ring.dwords);
    EXPECT_EQ(LoadU32(target), 77u);
    EXPECT_EQ(LoadU32(read_pointer), ring.Size());
}

// A buffer called from a ring that calls itself runs at nesting levels 1 and 2
// and refuses the third call with one error line.
TEST_F(ComputeFixture, ASelfCallingBufferStopsAtTheDeepestLevel) {
    const u64 semaphore = GuestWords({0});
    Stream count;
    count.Packet(Op::MemSemaphore, {Low(semaphore), High(semaphore) | 6u << 29});
    const auto buffer = SelfCallingBuffer(Op::IndirectBuffer, count);
    const auto address = reinterpret_cast<u64>(buffer.data());
    Stream ring;
    ring.Packet(Op::IndirectBuffer, {Low(address), High(address), static_cast<u32>(buffer.size())});
    const u32 vqid = MapRing(64);
    testing::internal::CaptureStderr();
    Ring(vqid, ring.dwords);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(LoadU64(semaphore), 2u);
    EXPECT_EQ(CountOf(log, "deeper than the 2 levels the GPU chains"), 1u) << log;
    EXPECT_EQ(LoadU32(read_pointer), ring.Size());
}

TEST_F(ComputeFixture, ADmaOntoALaterDispatchMakesItIndirect) {
    AttachRecorder();
    const u64 counts = GuestWords({0x0000000200000001ULL, 3});
    const u32 vqid = MapRing(64);
    // The dispatch's group counts start 7 + 1 dwords into the ring.
    const u64 destination = ring_base + 8 * 4;
    Stream stream;
    stream.Packet(Op::DmaData, {0, Low(counts), High(counts), Low(destination), High(destination), 12})
        .Packet(Op::DispatchDirect, {9, 9, 9, 1});
    Ring(vqid, stream.dwords);
    const auto entries = trace.Entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        fmt::format("dispatch-indirect base={:#x} offset=0 size=12", counts)),
              entries.end());
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.starts_with("dispatch "); }),
              0);
    EXPECT_EQ(LoadU32(destination), 9u) << "the copy itself does not happen";
}

TEST_F(ComputeFixture, ShaderRegistersOfTheComputeBlockStayWithTheQueue) {
    const u32 vqid = MapRing(64);
    const u64 hash = liverpool->register_hash;
    Stream stream;
    stream.Packet(Op::SetShReg, {0x204, 0xABCD});
    Ring(vqid, stream.dwords);
    EXPECT_EQ(reinterpret_cast<const u32*>(&liverpool->queues[vqid].compute_registers)[4], 0xABCDu);
    EXPECT_EQ(liverpool->register_hash, hash);
    EXPECT_EQ(liverpool->register_file.reg_array[kShRegBase + 0x204], 0u);

    // Past the block: cut at its end, never beyond.
    Stream tail;
    tail.Packet(Op::SetShReg, {0x24F, 1, 2, 3});
    Ring(vqid, tail.dwords);
    EXPECT_EQ(reinterpret_cast<const u32*>(&liverpool->queues[vqid].compute_registers)[79], 1u);
}

TEST_F(ComputeFixture, AReleaseWritesItsFenceAndRaisesItsPipesInterrupt) {
    std::atomic<u32> raised{0};
    Irq().Register(InterruptId::Compute3RelMem, [&](InterruptId) { raised.fetch_add(1); }, this);
    const u64 fence = GuestWords({0});
    const u32 vqid = MapRing(64, 3);
    Stream stream;
    stream.Packet(Op::ReleaseMem, {0, 2u << 24 | 1u << 29, Low(fence), High(fence), 0x55, 0});
    Ring(vqid, stream.dwords);
    EXPECT_TRUE(WaitFor([&] { return raised.load() == 1; }));
    EXPECT_EQ(LoadU32(fence), 0x55u);
    Irq().Unregister(InterruptId::Compute3RelMem, this);
}

// A release into guest memory the game maps read-only for the CPU lands, as
// a fence label a game keeps there must; one into memory the GPU may not
// write either is refused with one line and still raises its interrupt.
// Neither faults: the host's fault handler has nothing of the runtime's
// behind it here.
TEST_F(ComputeFixture, AReleaseLandsWhereTheGpuMayWriteAndIsRefusedWhereItMayNot) {
    Host::InstallFaultHandler([](void*, std::uint64_t) { return 0; });
    std::atomic<u32> raised{0};
    Irq().Register(InterruptId::Compute1RelMem, [&](InterruptId) { raised.fetch_add(1); }, this);
    const u32 vqid = MapRing(64, 1);
    struct Case {
        const char* name;
        Host::GameProtection protection;
        bool lands;
    };
    const Case cases[] = {
        {"read-only for the CPU", {.cpu_write = false, .gpu_write = true}, true},
        {"read-only for the CPU and the GPU", {.cpu_write = false, .gpu_write = false}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const u64 page = Host::AllocateGuest(4096, 4096);
        StoreU32(page, 9);
        ASSERT_TRUE(Host::ProtectGuest(page, 4096, test.protection));
        const u32 before = raised.load();
        Stream release;
        release.Packet(Op::ReleaseMem, {0, 2u << 24 | 1u << 29, Low(page), High(page), 0x55, 0});
        testing::internal::CaptureStderr();
        Ring(vqid, release.dwords);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string line = fmt::format(
            "compute release: the host refuses the GPU's write of guest range {:#x} of 4 bytes; "
            "write skipped",
            page);
        EXPECT_EQ(CountOf(log, line), test.lands ? 0u : 1u) << log;
        EXPECT_TRUE(WaitFor([&] { return raised.load() == before + 1; }));
        EXPECT_EQ(LoadU32(page), test.lands ? 0x55u : 9u);
        ASSERT_TRUE(Host::ProtectGuest(page, 4096, {}));
    }
    Irq().Unregister(InterruptId::Compute1RelMem, this);
}

} // namespace
} // namespace LiverpoolTest
