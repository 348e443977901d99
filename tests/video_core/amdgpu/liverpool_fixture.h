/*
 * Runs submitted command streams to completion and leaves their effects where a test can compare
 * them: in guest memory, in a shared text trace and in interrupt counters. A test attaches a
 * recorder if it needs one, then passes its streams to Run, which submits them and waits for the
 * command thread to finish and go idle. Rasterizer calls add to the trace from that thread while
 * the test's thread reads it, hence the locks and atomics. Teardown stops the command processor
 * before anything it refers to goes away.
 */
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/platform.h"
#include "liverpool_test_support.h"
#include "video_core/amdgpu/null_renderer.h"

// The command processor on its real command thread, a rasterizer that records
// what reaches it, and counters of the interrupts raised.
namespace LiverpoolTest {

using namespace AmdGpu;
using Platform::InterruptId;

// Event control of the end-of-pipe packets: CacheFlushAndInvTsEvent, index 5.
inline constexpr u32 kEopHeaderControl = 0x514;

// Guest addresses are used directly as host pointers. The access is atomic because the command
// thread may be writing the same word; the address must be 4-byte aligned.
inline u32 LoadU32(u64 address) {
    return std::atomic_ref{*reinterpret_cast<u32*>(address)}.load();
}
// Needs 8-byte alignment. The dword at the lower address is the low half: 0x11223344 followed by
// 0x55667788 reads as 0x5566778811223344.
inline u64 LoadU64(u64 address) {
    return std::atomic_ref{*reinterpret_cast<u64*>(address)}.load();
}
inline void StoreU32(u64 address, u32 value) {
    std::atomic_ref{*reinterpret_cast<u32*>(address)}.store(value);
}

// Dword 3 of an end-of-pipe packet: address high bits, interrupt and data selects.
inline u32 EopSelects(u64 address, u32 interrupt_select, u32 data_select) {
    // Interrupt select 2 and data select 1 give 0x22000000 on top of the address bits, so
    // High(address) has to stay below bit 24.
    return High(address) | interrupt_select << 24 | data_select << 29;
}

class Trace {
public:
    void Add(std::string entry) {
        std::scoped_lock lock{mutex};
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() {
        std::scoped_lock lock{mutex};
        // Returns a copy, so the caller compares it without the lock while later entries may still
        // arrive.
        return entries;
    }
    void Clear() {
        std::scoped_lock lock{mutex};
        entries.clear();
    }

private:
    std::mutex mutex;
    std::vector<std::string> entries;
};

// Records the calls of the graphics stream; everything else as the null renderer.
class RecordingRasterizer : public NullRasterizer {
public:
    RecordingRasterizer(Liverpool& liverpool_, Trace& trace_) : liverpool{liverpool_}, trace{trace_} {}

    // The index count is not an argument: it is read from the register file, so it shows what the
    // packets before and in the draw had set.
    void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw*) override {
        trace.Add(fmt::format("draw indexed={} offset={} indices={}", indexed, index_offset,
                              liverpool.register_file.reg_array[Reg::VgtNumIndices]));
    }
    void DrawIndirect(bool indexed, VAddr base, u32 offset, u32 stride, u32 count, VAddr count_address,
                      u16 vertex_register, u16 instance_register) override {
        trace.Add(fmt::format("draw-indirect indexed={} base={:#x} offset={} stride={} count={} "
                              "count_address={:#x} registers={},{}",
                              indexed, base, offset, stride, count, count_address, vertex_register,
                              instance_register));
    }
    void DispatchDirect() override {
        // The sizes come from the registers of the queue being served, since each queue keeps its
        // own compute registers.
        const ComputeProgram& compute =
            liverpool.queues[liverpool.serving_queue].compute_registers;
        trace.Add(fmt::format("dispatch {}x{}x{}", compute.dim_x, compute.dim_y, compute.dim_z));
    }
    void DispatchIndirect(VAddr base, u32 offset, u32 size) override {
        trace.Add(fmt::format("dispatch-indirect base={:#x} offset={} size={}", base, offset, size));
    }
    // The size includes the packet header: an end-of-pipe packet of 6 dwords gives "in-order 24
    // bytes". The entry is added before the base class takes the handler, so it precedes whatever
    // the handler does.
    bool RunInOrder(InOrderHandler handler, const void* payload, u32 bytes, u64 mask) override {
        trace.Add(fmt::format("in-order {} bytes", bytes));
        return NullRasterizer::RunInOrder(handler, payload, bytes, mask);
    }
    void OnSubmit() override {
        trace.Add("submit");
    }
    u64 Flush() override {
        trace.Add("flush");
        return 0;
    }

private:
    Liverpool& liverpool;
    Trace& trace;
};

// Exposes the task queues to tasks written by the tests, which stand for
// work on other queues.
class TestLiverpool : public Liverpool {
public:
    using Liverpool::PushTask;
};

// The work is taken by value so that the coroutine's frame owns it and the caller's lambda may be
// gone when the task runs. The co_return makes this a coroutine; the body has no suspension point
// of its own.
inline Liverpool::Task RunOnQueue(std::function<void()> work) {
    work();
    co_return;
}

class LiverpoolFixture : public testing::Test {
protected:
    void SetUp() override {
        // Mapped once per process; later tests reuse the result.
        static const bool mapped = Host::MapGuestMemory();
        ASSERT_TRUE(mapped);
        for (const InterruptId id : {InterruptId::GfxEop, InterruptId::GfxFlip, InterruptId::GpuIdle}) {
            // The controller is a singleton that outlives the fixture, and the handler captures
            // this, so each registration needs its match in TearDown.
            Irq().Register(
                id, [this](InterruptId raised) { interrupts[static_cast<u32>(raised)].fetch_add(1); },
                this);
        }
    }
    void TearDown() override {
        // Must come first: members are destroyed in reverse order of declaration, which would take
        // the rasterizer, trace and counters away while the command processor could still use
        // them.
        liverpool.reset();
        for (const InterruptId id : {InterruptId::GfxEop, InterruptId::GfxFlip, InterruptId::GpuIdle}) {
            Irq().Unregister(id, this);
        }
    }

    static Platform::IrqController& Irq() {
        return *Common::Singleton<Platform::IrqController>::Instance();
    }

    // Attaches on the command thread, as the renderer does from its own construction.
    void AttachRecorder() {
        rasterizer = std::make_unique<RecordingRasterizer>(*liverpool, trace);
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = rasterizer.get(); });
    }

    void Submit(const Stream& dcb, const Stream& ccb = {}) {
        // An empty constant stream is passed as an empty span, without a guest buffer.
        liverpool->SubmitGfx(dcb.ToGuest(), ccb.dwords.empty() ? std::span<const u32>{} : ccb.ToGuest());
    }

    // Submits and waits until every graphics submission so far has finished.
    void Run(const Stream& dcb, const Stream& ccb = {}) {
        Submit(dcb, ccb);
        WaitIdle();
    }
    void WaitIdle() {
        // Read once, so submissions accepted later do not lengthen the wait.
        const u64 accepted = liverpool->graphics_submissions_accepted.load();
        // Idle comes after the pass that finished the work has drained the draw pipe.
        ASSERT_TRUE(WaitFor([&] {
            return liverpool->graphics_submissions_finished.load() >= accepted &&
                   liverpool->IsGpuIdle();
        }));
    }

    u64 Interrupts(InterruptId id) const {
        return interrupts[static_cast<u32>(id)].load();
    }

    // Each value takes 8 bytes, not a dword: with {4, 4} the second lies at address + 8.
    static u64 GuestWords(std::initializer_list<u64> values) {
        const u64 address = Host::AllocateGuest(values.size() * 8);
        u64 offset = 0;
        for (const u64 value : values) {
            std::memcpy(reinterpret_cast<void*>(address + offset), &value, 8);
            offset += 8;
        }
        return address;
    }

    // Built with the fixture object, so before SetUp maps guest memory and registers the handlers.
    std::unique_ptr<TestLiverpool> liverpool = std::make_unique<TestLiverpool>();
    Trace trace;
    std::unique_ptr<RecordingRasterizer> rasterizer;
    // Indexed by the numeric interrupt id; only the ids registered in SetUp are counted.
    std::array<std::atomic<u64>, Platform::kNumInterruptSlots> interrupts{};
};

} // namespace LiverpoolTest
