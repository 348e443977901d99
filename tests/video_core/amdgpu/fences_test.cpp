// Fences against a draw pipe that the test consumes by hand, and against
// readbacks that the test lands: what a wait may see early and when a fence
// reaches guest memory.

#include <algorithm>
#include <vector>

#include "core/host_imports.h"
#include "liverpool_fixture.h"
#include "pipe_rasterizer.h"
#include "video_core/amdgpu/liverpool_internal.h"

namespace {

using namespace LiverpoolTest;

class FenceFixture : public LiverpoolFixture {
protected:
    void AttachPipe() {
        pipe = std::make_unique<PipeRasterizer>(*liverpool, trace);
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = pipe.get(); });
    }
    void TearDown() override {
        liverpool.reset();
        LiverpoolFixture::TearDown();
    }

    static std::vector<u32> Eop(u64 address, u32 interrupt_select, u32 data_select, u64 data) {
        return {PM4Header::Type3(PM4ItOpcode::EventWriteEop, 4).raw, kEopHeaderControl,
                Low(address), EopSelects(address, interrupt_select, data_select), Low(data),
                High(data)};
    }

    std::unique_ptr<PipeRasterizer> pipe;
};

TEST_F(FenceFixture, PendingFenceValueSeesQueuedWritesUntilThePipeConsumesThem) {
    AttachPipe();
    const u64 address = GuestWords({0});
    const auto packet = Eop(address, 2, 2, 0xAAAABBBBCCCCDDDDull);
    const auto& eop = *reinterpret_cast<const PM4CmdEventWriteEop*>(packet.data());
    // On the command thread, as the packet loop does it: there the end of a
    // batch, which drains the pipe, cannot come between the steps.
    liverpool->SendCommand<true>([&] {
        // In the stream the packet is queued before its pending fence is noted.
        pipe->RunInOrder(RunEventWriteEop, packet.data(), 24, 0);
        liverpool->NotePendingFences(eop);

        u32 value = 0;
        ASSERT_TRUE(liverpool->PendingFenceValue(address + 4, value));
        EXPECT_EQ(value, 0xAAAABBBBu);
        ASSERT_TRUE(liverpool->PendingFenceValue(address, value));
        EXPECT_EQ(value, 0xCCCCDDDDu);
        EXPECT_FALSE(liverpool->PendingFenceValue(address + 8, value));

        pipe->Consume();
        EXPECT_FALSE(liverpool->PendingFenceValue(address + 4, value));
    });
    EXPECT_EQ(LoadU64(address), 0xAAAABBBBCCCCDDDDull);
    EXPECT_EQ(Interrupts(InterruptId::GfxEop), 1u);
}

TEST_F(FenceFixture, AWaitOnAQueuedFenceGoesOnWithoutDrainingThePipeUnlessTheHostSaysNo) {
    struct Case {
        bool check_pending;
        std::vector<std::string> trace;
    };
    const std::string draw = "draw indexed=false offset=0 indices=3";
    // With the check the draw runs while the fence is still queued and the batch
    // end drains it; without it (host mask bit 39) the wait drains first.
    const Case cases[] = {{true, {draw, "drain ProcessLoop"}}, {false, {"drain ProcessGraphics", draw}}};
    for (const Case& test : cases) {
        liverpool = std::make_unique<TestLiverpool>();
        trace.Clear();
        runtime_disabled_optimizations = test.check_pending ? 0 : u64{1} << 39;
        AttachPipe();
        const u64 fence = GuestWords({0});
        Stream dcb;
        dcb.dwords = Eop(fence, 2, 1, 7);
        dcb.Packet(PM4ItOpcode::WaitRegMem, {0x13, Low(fence), High(fence), 7, 0xFFFFFFFF, 10})
            .Packet(PM4ItOpcode::DrawIndexAuto, {3, 2});
        Run(dcb);
        EXPECT_EQ(trace.Entries(), test.trace) << test.check_pending;
        EXPECT_EQ(LoadU32(fence), 7u);
    }
    runtime_disabled_optimizations = 0;
    EXPECT_EQ(Interrupts(InterruptId::GfxEop), 2u);
}

TEST_F(FenceFixture, AFenceBehindReadbacksLandsWithThemAndFlushesOnce) {
    AttachPipe();
    pipe->starts_readbacks = true;
    const u64 fence = GuestWords({0});
    Stream dcb;
    dcb.dwords = Eop(fence, 2, 1, 9);
    dcb.Packet(PM4ItOpcode::Nop, {0, 0});
    Run(dcb);
    pipe->Consume();
    EXPECT_EQ(LoadU32(fence), 0u);
    EXPECT_EQ(Interrupts(InterruptId::GfxEop), 0u);
    EXPECT_EQ(pipe->flushes.load(), 1u);

    // A wait on the deferred fence passes on the value it will write.
    Stream wait;
    wait.Packet(PM4ItOpcode::WaitRegMem, {0x13, Low(fence), High(fence), 9, 0xFFFFFFFF, 10})
        .Packet(PM4ItOpcode::DrawIndexAuto, {4, 2});
    Run(wait);
    EXPECT_EQ(trace.Entries().back(), "draw indexed=false offset=0 indices=4");
    EXPECT_EQ(LoadU32(fence), 0u);

    pipe->readbacks.Land();
    EXPECT_EQ(LoadU32(fence), 9u);
    EXPECT_EQ(Interrupts(InterruptId::GfxEop), 1u);
}

TEST_F(FenceFixture, EndOfShaderLabelsAndSmallWritesArePendingUntilPerformed) {
    AttachPipe();
    const u64 memory = GuestWords({0, 0});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::EventWriteEos, {0x515, Low(memory), High(memory) | 2u << 29, 0x77})
        .Packet(PM4ItOpcode::WriteData, {5u << 8, Low(memory + 8), High(memory + 8), 0x66})
        .Packet(PM4ItOpcode::WaitRegMem, {0x13, Low(memory), High(memory), 0x77, 0xFF, 10})
        .Packet(PM4ItOpcode::WaitRegMem, {0x13, Low(memory + 8), High(memory + 8), 0x66, 0xFF, 10})
        .Packet(PM4ItOpcode::DrawIndexAuto, {3, 2});
    Run(dcb);
    EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"draw indexed=false offset=0 indices=3",
                                                         "drain ProcessLoop"}));
    EXPECT_EQ(LoadU32(memory), 0x77u);
    EXPECT_EQ(LoadU32(memory + 8), 0x66u);
}

// Once the recorder has performed a packet, the game may reuse its buffer:
// here it overwrites each handed-over packet at once. The pending fence, the
// pending write and the DMA destination are still those of the packets, so
// the waits on them go on without draining.
TEST_F(FenceFixture, PendingWritesAreNotedFromThePacketsAsHandedOver) {
    AttachPipe();
    const u64 memory = GuestWords({0, 0});
    const u64 copied = GuestWords({0});
    const u64 source = GuestWords({0x5A5A5A5A});
    Stream dcb;
    dcb.dwords = Eop(memory, 0, 1, 0x77);
    const std::size_t write_at = dcb.Size();
    dcb.Packet(PM4ItOpcode::WriteData, {5u << 8, Low(memory + 8), High(memory + 8), 0x66});
    const std::size_t dma_at = dcb.Size();
    dcb.Packet(PM4ItOpcode::DmaData,
               {0, Low(source), High(source), Low(copied), High(copied), 4});
    const std::size_t waits_at = dcb.Size();
    dcb.Packet(PM4ItOpcode::WaitRegMem, {0x13, Low(memory), High(memory), 0x77, 0xFF, 10})
        .Packet(PM4ItOpcode::WaitRegMem, {0x13, Low(memory + 8), High(memory + 8), 0x66, 0xFF, 10})
        .Packet(PM4ItOpcode::DrawIndexAuto, {3, 2});
    const std::span<const u32> guest = dcb.ToGuest();
    const std::size_t packet_ends[] = {write_at, dma_at, waits_at};
    pipe->after_post = [&](u64 posted) {
        const std::size_t begin = posted == 0 ? 0 : packet_ends[posted - 1];
        auto* words = const_cast<u32*>(guest.data());
        std::fill(words + begin, words + packet_ends[posted], 0xCDCDCDCDu);
    };
    liverpool->SubmitGfx(guest, {});
    WaitIdle();
    EXPECT_EQ(pipe->GpuWrites(),
              (std::vector<std::string>{fmt::format("{:#x} 4", memory),
                                        fmt::format("{:#x} 4", memory + 8),
                                        fmt::format("{:#x} 4", copied)}));
    EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"draw indexed=false offset=0 indices=3",
                                                         "drain ProcessLoop"}));
    EXPECT_EQ(LoadU32(memory), 0x77u);
    EXPECT_EQ(LoadU32(memory + 8), 0x66u);
    EXPECT_EQ(LoadU32(copied), 0x5A5A5A5Au);
}

TEST_F(FenceFixture, DmaFromDataFillsTheGdsAndCopiesItBack) {
    AttachRecorder();
    const u64 memory = GuestWords({0, 0});
    Stream dcb;
    // Fill GDS bytes 16-23 with 0x5A5A5A5A, then copy them into guest memory.
    dcb.Packet(PM4ItOpcode::DmaData, {2u << 29 | 1u << 20, 0x5A5A5A5A, 0, 16, 0, 8})
        .Packet(PM4ItOpcode::DmaData, {1u << 29, 16, 0, Low(memory), High(memory), 8});
    Run(dcb);
    EXPECT_EQ(LoadU64(memory), 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(LoadU64(memory + 8), 0u);
}

} // namespace
