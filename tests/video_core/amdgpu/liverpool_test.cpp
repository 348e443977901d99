// The command processor on its real GPU command thread, fed command buffers
// built in the stand-in host's guest memory, with a rasterizer that records
// what reaches it.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/stop_cleanup.h"
#include "common/stop_cleanup_probe.h"
#include "liverpool_fixture.h"
#include "shim/kernel_time.h"
#include "video_core/amdgpu/gpu_clock.h"

namespace {

using namespace AmdGpu;
using namespace LiverpoolTest;
using Platform::InterruptId;

TEST_F(LiverpoolFixture, RegisterPacketsReachTheFileWithDirtyGroupsAndHash) {
    Stream dcb;
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x202, 0x11, 0x22})                 // 0xA202-0xA203
        .Packet(PM4ItOpcode::SetShReg, {0x0C, 0xAAAA})                          // 0x2C0C
        .Packet(PM4ItOpcode::SetShReg, {0x204, 0x1234, 0x5678})                  // compute block
        .Packet(PM4ItOpcode::SetUconfigReg, {0x24D, 3})                          // 0xC24D
        .Packet(PM4ItOpcode::IndexBase, {0x1000, 0x1FF});
    Run(dcb);

    const Regs& regs = liverpool->register_file;
    EXPECT_EQ(regs.reg_array[0xA202], 0x11u);
    EXPECT_EQ(regs.reg_array[0xA203], 0x22u);
    EXPECT_EQ(regs.reg_array[0x2C0C], 0xAAAAu);
    EXPECT_EQ(regs.reg_array[Reg::VgtNumInstances], 3u);
    EXPECT_EQ(regs.reg_array[Reg::VgtDmaBase], 0x1000u);
    EXPECT_EQ(regs.reg_array[Reg::VgtDmaBaseHi] & 0xFF, 0xFFu);
    // SH offsets of the compute block go to the graphics queue's registers, not the file.
    EXPECT_EQ(regs.reg_array[kShRegBase + 0x204], 0u);
    EXPECT_EQ(liverpool->queues[0].compute_registers.start_x, 0x1234u);
    EXPECT_EQ(liverpool->queues[0].compute_registers.start_y, 0x5678u);

    const RegDirty& dirty = liverpool->register_dirty;
    EXPECT_TRUE(dirty.IsDirty(0xA202));
    EXPECT_TRUE(dirty.IsDirty(0x2C0C));
    EXPECT_TRUE(dirty.IsDirty(Reg::VgtNumInstances));
    EXPECT_TRUE(dirty.IsDirty(Reg::CbBlend0Control));
    EXPECT_FALSE(dirty.IsDirty(kShRegBase + 0x204));
    EXPECT_FALSE(dirty.IsDirty(0x2000));
    EXPECT_FALSE(dirty.clear_state_seen);

    // The hash folds every applied packet in order; the same stream gives the same hash.
    u64 expected = 0;
    Regs scratch;
    std::span<const u32> rest{dcb.dwords};
    while (!rest.empty()) {
        const u32 length = PM4Header{rest[0]}.Count() + 2;
        Liverpool::ApplyGraphicsRegisterPacket(scratch, rest.first(length), expected, nullptr);
        rest = rest.subspan(length);
    }
    EXPECT_NE(expected, 0u);
    EXPECT_EQ(liverpool->register_hash, expected);
    // The fold worked out apart from this code, dword by dword over the 17
    // dwords of the stream: (hash ^ d) * 0x9E3779B97F4A7C15, then ^= hash >> 29.
    EXPECT_EQ(liverpool->register_hash, 0x4739C77631711E0Eu);
}

TEST_F(LiverpoolFixture, ClearStateMarksEveryGroupAndUnknownPacketsLeaveTheHash) {
    Regs regs;
    RegDirty dirty;
    u64 hash = 0;
    const u32 nop[] = {PM4Header::Type3(PM4ItOpcode::Nop, 1).raw, 1, 2};
    Liverpool::ApplyGraphicsRegisterPacket(regs, nop, hash, &dirty);
    const u32 event[] = {PM4Header::Type3(PM4ItOpcode::EventWrite, 0).raw, 0x04};
    Liverpool::ApplyGraphicsRegisterPacket(regs, event, hash, &dirty);
    EXPECT_EQ(hash, 0u);
    EXPECT_TRUE(dirty.blocks.none());

    const u32 flush[] = {PM4Header::Type3(PM4ItOpcode::EventWrite, 0).raw, 0x1F};
    Liverpool::ApplyGraphicsRegisterPacket(regs, flush, hash, &dirty);
    EXPECT_EQ(regs.reg_array[Reg::VgtStrmoutBufferUpdateDone] & 1, 1u);
    // Worked out apart from this code: the fold over 0xC0004600 and 0x1F.
    EXPECT_EQ(hash, 0x2F80C452E86E0507u);
    EXPECT_EQ(Liverpool::HashRegisterPacket(0, flush, 2), 0x2F80C452E86E0507u);

    const u32 clear[] = {PM4Header::Type3(PM4ItOpcode::ClearState, 0).raw, 0};
    Liverpool::ApplyGraphicsRegisterPacket(regs, clear, hash, &dirty);
    EXPECT_TRUE(dirty.blocks.all());
    EXPECT_TRUE(dirty.clear_state_seen);
    EXPECT_EQ(regs.reg_array[Reg::VgtStrmoutBufferUpdateDone], 0u);
}

TEST_F(LiverpoolFixture, DrawsAndDispatchesReachTheRasterizerInStreamOrder) {
    AttachRecorder();
    const u64 condition = GuestWords({0});
    Stream nested;
    nested.Packet(PM4ItOpcode::DrawIndexAuto, {30, 2});
    const auto nested_buffer = nested.ToGuest();
    const auto nested_address = reinterpret_cast<u64>(nested_buffer.data());

    Stream dcb;
    dcb.Packet(PM4ItOpcode::DrawIndexAuto, {3, 2})
        .Packet(PM4ItOpcode::DispatchDirect, {4, 5, 6, 1})
        .Packet(PM4ItOpcode::DispatchDirect, {7, 7, 7, 0}) // initiator bit 0 clear: registers only
        .Packet(PM4ItOpcode::IndirectBuffer,
                {Low(nested_address), High(nested_address), static_cast<u32>(nested.Size())})
        // A zero condition byte skips this packet and the next 6 dwords (one draw packet).
        .Packet(PM4ItOpcode::CondExec, {Low(condition), High(condition), 6})
        .Packet(PM4ItOpcode::DrawIndex2, {100, 0, 0, 99, 0})
        .Packet(PM4ItOpcode::SetBase, {1, 0x2000, 0x10})
        .Packet(PM4ItOpcode::DrawIndexOffset2, {100, 8, 12, 0})
        .Packet(PM4ItOpcode::DrawIndirect, {0x40, 5, 6})
        .Packet(PM4ItOpcode::DrawIndexIndirectCountMulti,
                {0x80, 1, 2, 1u << 30, 4, 0x3000, 0, 20});
    Run(dcb);

    EXPECT_EQ(trace.Entries(),
              (std::vector<std::string>{
                  "draw indexed=false offset=0 indices=3",
                  "dispatch 4x5x6",
                  "draw indexed=false offset=0 indices=30",
                  "draw indexed=true offset=8 indices=12",
                  "draw-indirect indexed=false base=0x1000002000 offset=64 stride=16 count=1 "
                  "count_address=0x0 registers=5,6",
                  "draw-indirect indexed=true base=0x1000002000 offset=128 stride=20 count=4 "
                  "count_address=0x3000 registers=1,2",
              }));
    EXPECT_EQ(liverpool->queues[0].compute_registers.dim_x, 7u);
    EXPECT_EQ(liverpool->queues[0].compute_registers.dispatch_initiator, 0u);
}

TEST_F(LiverpoolFixture, ConditionalExecutionRunsThePacketsWhenTheByteIsSet) {
    AttachRecorder();
    const u64 condition = GuestWords({1});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::CondExec, {Low(condition), High(condition), 6})
        .Packet(PM4ItOpcode::DrawIndex2, {100, 0, 0, 99, 0});
    Run(dcb);
    EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"draw indexed=true offset=0 indices=99"}));
}

// With the copy switch (read at each submission) the command processor runs
// the commands as they were at submission; without it, a later change by the
// game reaches it. The command thread is held until the change is made.
TEST_F(LiverpoolFixture, CopyGpuBuffersSwitchRunsTheCommandsAsSubmitted) {
    // As the driver's registration does when the switch is on.
    liverpool->ReserveCopyBufferSpace();
    for (const bool copy : {true, false}) {
        if (copy) {
            setenv("QUARN_COPY_GPU_BUFFERS", "1", 1);
        } else {
            unsetenv("QUARN_COPY_GPU_BUFFERS");
        }
        const u64 target = GuestWords({0});
        Stream dcb;
        dcb.Packet(PM4ItOpcode::WriteData, {5u << 8, Low(target), High(target), 77});
        const std::span<const u32> guest = dcb.ToGuest();
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
        liverpool->SendCommand([&] {
            std::unique_lock lock{mutex};
            released.wait(lock, [&] { return open; });
        });
        liverpool->SubmitGfx(guest, {});
        const_cast<u32*>(guest.data())[4] = 88;
        {
            std::scoped_lock lock{mutex};
            open = true;
        }
        released.notify_all();
        WaitIdle();
        EXPECT_EQ(LoadU32(target), copy ? 77u : 88u) << (copy ? "copied" : "not copied");
    }
    unsetenv("QUARN_COPY_GPU_BUFFERS");
}

TEST_F(LiverpoolFixture, ALabelWaitLetsAnotherQueueRunAndResumesAfterwards) {
    AttachRecorder();
    const u64 label = GuestWords({0});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::WaitRegMem,
               {0x13, Low(label), High(label), 1, 0xFFFFFFFF, 10}) // memory, equal to 1
        .Packet(PM4ItOpcode::DrawIndexAuto, {9, 2});
    Submit(dcb);
    // The graphics task waits; a task on queue 3 sets the label.
    liverpool->PushTask(3, RunOnQueue([this, label] {
                            trace.Add("queue 3 sets the label");
                            StoreU32(label, 1);
                        }));
    WaitIdle();
    ASSERT_TRUE(WaitFor([&] { return liverpool->pending_task_count.load() == 0; }));
    EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"queue 3 sets the label",
                                                         "draw indexed=false offset=0 indices=9"}));
    EXPECT_EQ(liverpool->served_queue_count.load(), 4u);
}

TEST_F(LiverpoolFixture, AMemorySemaphoreWaitCompletesAfterAnotherQueueSignals) {
    AttachRecorder();
    const u64 semaphore = GuestWords({0});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::MemSemaphore, {Low(semaphore), High(semaphore)})
        .Packet(PM4ItOpcode::DrawIndexAuto, {5, 2});
    Submit(dcb);
    liverpool->PushTask(1, RunOnQueue([this] { trace.Add("queue 1 runs"); }));
    ASSERT_TRUE(WaitFor([&] { return liverpool->pending_task_count.load() == 1; }));
    EXPECT_EQ(trace.Entries(), std::vector<std::string>{"queue 1 runs"});
    liverpool->PushTask(2, RunOnQueue([semaphore] {
                            std::atomic_ref{*reinterpret_cast<u64*>(semaphore)}.store(1);
                        }));
    ASSERT_TRUE(WaitFor([&] { return liverpool->pending_task_count.load() == 0; }));
    EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"queue 1 runs",
                                                         "draw indexed=false offset=0 indices=5"}));
    // The wait took the signalled count back to 0.
    EXPECT_EQ(LoadU64(semaphore), 0u);
}

TEST_F(LiverpoolFixture, MemorySemaphoreSignalsIncrementOrSetOne) {
    const u64 semaphores = GuestWords({4, 4});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::MemSemaphore, {Low(semaphores), High(semaphores) | 6u << 29})
        .Packet(PM4ItOpcode::MemSemaphore,
                {Low(semaphores + 8), High(semaphores + 8) | 6u << 29 | 1u << 20});
    Run(dcb);
    EXPECT_EQ(LoadU64(semaphores), 5u);
    EXPECT_EQ(LoadU64(semaphores + 8), 1u);
}

// A buffer that calls itself runs once at each nesting level the GPU chains
// (0, 1 and 2) and then refuses the deeper call with one error line, in the
// draw and in the constant-engine stream alike, instead of exhausting the
// command thread's stack.
TEST_F(LiverpoolFixture, SelfCallingIndirectBuffersStopAtTheDeepestLevel) {
    const u64 semaphore = GuestWords({0});
    Stream count_draw_engine;
    count_draw_engine.Packet(PM4ItOpcode::MemSemaphore, {Low(semaphore), High(semaphore) | 6u << 29});
    Stream count_constant_engine;
    count_constant_engine.Packet(PM4ItOpcode::IncrementCeCounter, {0});
    Stream nop;
    nop.Packet(PM4ItOpcode::Nop, {0});

    testing::internal::CaptureStderr();
    liverpool->SubmitGfx(SelfCallingBuffer(PM4ItOpcode::IndirectBuffer, count_draw_engine), {});
    WaitIdle();
    const std::string draw_log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(LoadU64(semaphore), 3u);
    EXPECT_EQ(CountOf(draw_log, "deeper than the 2 levels the GPU chains"), 1u) << draw_log;

    testing::internal::CaptureStderr();
    liverpool->SubmitGfx(nop.ToGuest(),
                         SelfCallingBuffer(PM4ItOpcode::IndirectBufferConst, count_constant_engine));
    WaitIdle();
    const std::string constant_log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(liverpool->constant_engine_counter, 3u);
    EXPECT_EQ(CountOf(constant_log, "deeper than the 2 levels the GPU chains"), 1u)
        << constant_log;
}

TEST_F(LiverpoolFixture, EndOfPipeFencesFollowEarlierWorkWithTheirInterrupts) {
    AttachRecorder();
    const u64 fences = GuestWords({~u64{0}, ~u64{0}, ~u64{0}});
    const u64 four = fences;
    const u64 eight = fences + 8;
    Stream dcb;
    dcb.Packet(PM4ItOpcode::DrawIndexAuto, {3, 2})
        .Packet(PM4ItOpcode::EventWriteEop,
                {kEopHeaderControl, Low(four), EopSelects(four, 2, 1), 0x11223344, 0x55667788})
        .Packet(PM4ItOpcode::EventWriteEop,
                {kEopHeaderControl, Low(eight), EopSelects(eight, 2, 2), 0x11223344, 0x55667788})
        // Data select 0 with an interrupt writes nothing.
        .Packet(PM4ItOpcode::EventWriteEop,
                {kEopHeaderControl, Low(fences + 16), EopSelects(fences + 16, 2, 0), 1, 1})
        // An interrupt-free fence.
        .Packet(PM4ItOpcode::EventWriteEop,
                {kEopHeaderControl, Low(fences + 20), EopSelects(fences + 20, 0, 1), 7, 0});
    Run(dcb);

    EXPECT_EQ(LoadU32(four), 0x11223344u);
    EXPECT_EQ(LoadU32(four + 4), 0xFFFFFFFFu); // exactly 4 bytes
    EXPECT_EQ(LoadU64(eight), 0x5566778811223344u);
    EXPECT_EQ(LoadU32(fences + 16), 0xFFFFFFFFu);
    EXPECT_EQ(LoadU32(fences + 20), 7u);
    EXPECT_EQ(Interrupts(InterruptId::GfxEop), 3u);
    const std::vector<std::string> expected{"draw indexed=false offset=0 indices=3",
                                            "in-order 24 bytes", "in-order 24 bytes",
                                            "in-order 24 bytes", "in-order 24 bytes"};
    EXPECT_EQ(trace.Entries(), expected);
}

TEST_F(LiverpoolFixture, WithoutARasterizerFencesFlipsAndWritesHappenAtOnce) {
    const u64 memory = GuestWords({0, 0, 0});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::EventWriteEop,
               {kEopHeaderControl, Low(memory), EopSelects(memory, 2, 1), 42, 0})
        .Packet(PM4ItOpcode::Nop, {kNopFlipRequest}) // a count of 0 carries no marker
        .Packet(PM4ItOpcode::Nop, {kNopFlipRequest, 0})
        .Packet(PM4ItOpcode::WriteData, {5u << 8, Low(memory + 8), High(memory + 8), 0xAB, 0xCD});
    Run(dcb);
    EXPECT_EQ(LoadU32(memory), 42u);
    EXPECT_EQ(LoadU32(memory + 8), 0xABu);
    EXPECT_EQ(LoadU32(memory + 12), 0xCDu);
    EXPECT_EQ(Interrupts(InterruptId::GfxEop), 1u);
    EXPECT_EQ(Interrupts(InterruptId::GfxFlip), 1u);
}

TEST_F(LiverpoolFixture, SubmitDoneAloneClosesTheBatchWithTheIdleInterrupt) {
    AttachRecorder();
    const u64 idle_before = Interrupts(InterruptId::GpuIdle);
    liverpool->SubmitDone();
    ASSERT_TRUE(WaitFor([&] { return Interrupts(InterruptId::GpuIdle) > idle_before; }));
    ASSERT_TRUE(WaitFor([&] { return !liverpool->submit_done_pending.load(); }));
    EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"submit", "flush"}));
    EXPECT_EQ(Liverpool::submit_done_gen.load(), 1u);
    EXPECT_TRUE(liverpool->IsGpuIdle());
}

TEST_F(LiverpoolFixture, ACommandSentFromAnotherThreadRunsOnTheCommandThread) {
    u32 thread_id = 0;
    liverpool->SendCommand<true>([&] { thread_id = liverpool->command_thread_id.load(); });
    EXPECT_NE(thread_id, 0u);
    char name[16]{};
    pthread_getname_np(liverpool->command_thread_handle.load(), name, sizeof(name));
    EXPECT_STREQ(name, "Ferrule:GpuComm");
    std::atomic<bool> ran{false};
    liverpool->SendFaultCommand([&] { ran = true; });
    EXPECT_TRUE(ran.load());
}

TEST_F(LiverpoolFixture, TruncatedAndShortPacketsEndOrSkipWithoutHarm) {
    AttachRecorder();
    const u64 memory = GuestWords({0x5555555555555555});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::DrawIndexAuto, {1, 2})
        // A WRITE_DATA whose count leaves no payload writes nothing.
        .Packet(PM4ItOpcode::WriteData, {5u << 8, Low(memory), High(memory)})
        .Packet(PM4ItOpcode::WriteData, {5u << 8})
        // Addresses outside guest memory are skipped with an error line.
        .Packet(PM4ItOpcode::IndirectBuffer, {0x10, 0, 4})
        .Packet(PM4ItOpcode::WriteData, {5u << 8, 0x20, 0, 1})
        .Packet(PM4ItOpcode::DrawIndexAuto, {2, 2})
        // A SET_SH_REG claiming 0x3FFF values in a buffer that ends after three dwords.
        .Raw({PM4Header::Type3(PM4ItOpcode::SetShReg, 0x3FFF).raw, 0x204, 0xDEAD});
    Run(dcb);
    EXPECT_EQ(LoadU64(memory), 0x5555555555555555u);
    EXPECT_EQ(liverpool->queues[0].compute_registers.start_x, 0u);
    EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"draw indexed=false offset=0 indices=1",
                                                         "in-order 16 bytes",
                                                         "in-order 20 bytes",
                                                         "draw indexed=false offset=0 indices=2"}));
}

// A zero header (memory the game never filled) ends its command buffer with
// one error line: what came before it ran, the rest of that buffer is skipped,
// the buffer that called it goes on, and so does the next submission.
TEST_F(LiverpoolFixture, AZeroHeaderSkipsTheRestOfItsBufferWithOneErrorLine) {
    AttachRecorder();
    Stream nested;
    nested.Packet(PM4ItOpcode::DrawIndexAuto, {3, 2}).Raw({0, 0}).Packet(PM4ItOpcode::DrawIndexAuto,
                                                                         {4, 2});
    const auto nested_buffer = nested.ToGuest();
    const auto nested_address = reinterpret_cast<u64>(nested_buffer.data());
    Stream constants;
    constants.Raw({0}).Packet(PM4ItOpcode::WriteConstRam, {0x100, 0xCAFE});
    const struct {
        const char* name;
        Stream dcb;
        Stream ccb;
        std::vector<std::string> drawn;
    } cases[] = {
        {"draw buffer",
         Stream{}.Packet(PM4ItOpcode::DrawIndexAuto, {1, 2}).Raw({0}).Packet(
             PM4ItOpcode::DrawIndexAuto, {2, 2}),
         {},
         {"draw indexed=false offset=0 indices=1"}},
        {"indirect buffer",
         Stream{}
             .Packet(PM4ItOpcode::IndirectBuffer,
                     {Low(nested_address), High(nested_address), static_cast<u32>(nested.Size())})
             .Packet(PM4ItOpcode::DrawIndexAuto, {5, 2}),
         {},
         {"draw indexed=false offset=0 indices=3", "draw indexed=false offset=0 indices=5"}},
        {"constant buffer", Stream{}.Packet(PM4ItOpcode::DrawIndexAuto, {6, 2}), constants,
         {"draw indexed=false offset=0 indices=6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace.Clear();
        testing::internal::CaptureStderr();
        Run(c.dcb, c.ccb);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(trace.Entries(), c.drawn);
        std::size_t lines = 0;
        for (std::size_t at = log.find("Zero PM4 header"); at != std::string::npos;
             at = log.find("Zero PM4 header", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << log;
    }
    trace.Clear();
    Run(Stream{}.Packet(PM4ItOpcode::DrawIndexAuto, {7, 2}));
    EXPECT_EQ(trace.Entries(), (std::vector<std::string>{"draw indexed=false offset=0 indices=7"}));
}

// WRITE_DATA into guest memory the game maps read-only for the CPU lands:
// the GPU's rights there are its own. Into memory the GPU may not write
// either it is refused with one error line, as for unmapped memory, and
// nothing of it is written, also where it only crosses into that memory;
// the writable neighbour is written.
TEST_F(LiverpoolFixture, WriteDataLandsWhereTheGpuMayWriteAndIsRefusedWhereItMayNot) {
    // The host's fault handler, with nothing of the runtime's behind it.
    Host::InstallFaultHandler([](void*, std::uint64_t) { return 0; });
    const struct {
        const char* name;
        Host::GameProtection protection;
        bool lands;
    } protections[] = {
        {"read-only for the CPU", {.cpu_write = false, .gpu_write = true}, true},
        {"read-only for the CPU and the GPU", {.cpu_write = false, .gpu_write = false}, false},
    };
    for (const auto& protection : protections) {
        SCOPED_TRACE(protection.name);
        const u64 pages = Host::AllocateGuest(2 * 4096, 4096);
        std::memset(reinterpret_cast<void*>(pages), 0x55, 2 * 4096);
        const u64 read_only = pages + 4096;
        ASSERT_TRUE(Host::ProtectGuest(read_only, 4096, protection.protection));
        const struct {
            const char* name;
            u64 address;
            u32 dwords;
        } writes[] = {
            {"inside the read-only page", read_only + 16, 1},
            {"crossing into it", read_only - 4, 2},
        };
        for (const auto& c : writes) {
            SCOPED_TRACE(c.name);
            Stream dcb;
            dcb.Packet(PM4ItOpcode::WriteData, {5u << 8, Low(c.address), High(c.address),
                                                0xAAAAAAAA, 0xBBBBBBBB})
                .Packet(PM4ItOpcode::DrawIndexAuto, {1, 2});
            dcb.dwords[0] = PM4Header::Type3(PM4ItOpcode::WriteData, 2 + c.dwords).raw;
            dcb.dwords.erase(dcb.dwords.begin() + 4 + c.dwords, dcb.dwords.begin() + 6);
            testing::internal::CaptureStderr();
            Run(dcb);
            const std::string log = testing::internal::GetCapturedStderr();
            const std::string line = fmt::format(
                "WRITE_DATA: the host refuses the GPU's write of guest range {:#x} of {} bytes; "
                "write skipped",
                c.address, c.dwords * 4);
            EXPECT_EQ(CountOf(log, line), protection.lands ? 0u : 1u) << log;
            EXPECT_EQ(LoadU32(c.address), protection.lands ? 0xAAAAAAAAu : 0x55555555u);
            if (c.dwords == 2) {
                EXPECT_EQ(LoadU32(c.address + 4), protection.lands ? 0xBBBBBBBBu : 0x55555555u);
            }
        }
        Stream dcb;
        dcb.Packet(PM4ItOpcode::WriteData, {5u << 8, Low(pages), High(pages), 0xCAFE});
        Run(dcb);
        EXPECT_EQ(LoadU32(pages), 0xCAFEu);
        ASSERT_TRUE(Host::ProtectGuest(read_only, 4096, {}));
    }
}

// Draw preparation as the command processor sees it: one record per draw
// packet of the submitted buffer, handed out in order. The records are only
// told apart by their place, never read.
class CountingPreparation : public DrawPreparation {
public:
    std::shared_ptr<Vulkan::PreparedSubmission> Build(std::span<const u32>) override {
        // Any non-null submission: the command processor only passes it back.
        return {std::shared_ptr<void>{}, reinterpret_cast<Vulkan::PreparedSubmission*>(&records)};
    }
    void Enqueue(u64, std::shared_ptr<Vulkan::PreparedSubmission>) override {}
    void BeginSubmission(u64, const Regs&, u64) override {
        next = 0;
    }
    const Vulkan::PreparedDraw* NextDraw() override {
        return reinterpret_cast<const Vulkan::PreparedDraw*>(&records[next++]);
    }
    void EndSubmission() override {}

    int IndexOf(const Vulkan::PreparedDraw* record) const {
        return record == nullptr
                   ? -1
                   : static_cast<int>(reinterpret_cast<const char*>(record) - records.data());
    }

private:
    std::array<char, 64> records{};
    std::size_t next = 0;
};

class PreparedDrawRecorder : public RecordingRasterizer {
public:
    using RecordingRasterizer::RecordingRasterizer;
    void Draw(bool, u32, const Vulkan::PreparedDraw* prepared) override {
        std::scoped_lock lock{mutex};
        records.push_back(preparation.IndexOf(prepared));
    }
    DrawPreparation* Preparation() override {
        return &preparation;
    }
    std::vector<int> Records() {
        std::scoped_lock lock{mutex};
        return records;
    }

private:
    CountingPreparation preparation;
    std::mutex mutex;
    std::vector<int> records;
};

// Draws that COND_EXEC skips were prepared like the others: their records are
// passed over, so each later draw gets its own record, not a skipped draw's.
TEST_F(LiverpoolFixture, ConditionalExecutionPassesOverTheSkippedDrawsRecords) {
    auto recorder = std::make_unique<PreparedDrawRecorder>(*liverpool, trace);
    PreparedDrawRecorder* const drawn = recorder.get();
    rasterizer = std::move(recorder);
    liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = rasterizer.get(); });
    const u64 condition = GuestWords({0});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::DrawIndexAuto, {1, 2})
        // Skips the two draws behind it (6 and 3 dwords) and nothing more.
        .Packet(PM4ItOpcode::CondExec, {Low(condition), High(condition), 9})
        .Packet(PM4ItOpcode::DrawIndex2, {100, 0, 0, 99, 0})
        .Packet(PM4ItOpcode::DrawIndexAuto, {2, 2})
        .Packet(PM4ItOpcode::DrawIndexAuto, {3, 2})
        .Packet(PM4ItOpcode::DrawIndexOffset2, {100, 8, 12, 0});
    Run(dcb);
    EXPECT_EQ(drawn->Records(), (std::vector<int>{0, 3, 4}));
    liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = nullptr; });
}

TEST_F(LiverpoolFixture, ZpassDumpWritesEveryRenderBackend) {
    const u64 slots = Host::AllocateGuest(16 * 16);
    std::memset(reinterpret_cast<void*>(slots), 0, 16 * 16);
    const u32 zpass = 0x39 | 1u << 8;
    Stream dcb;
    dcb.Packet(PM4ItOpcode::EventWrite, {zpass, Low(slots), High(slots)})
        .Packet(PM4ItOpcode::EventWrite, {zpass, Low(slots + 8), High(slots + 8)});
    Run(dcb);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(LoadU64(slots + 16 * i), u64{1} << 63) << i;
        EXPECT_EQ(LoadU64(slots + 8 + 16 * i), (u64{1} << 63) | 0x2FFFFFF) << i;
    }
    EXPECT_EQ(LoadU64(slots + 16 * 8), 0u);
}

TEST_F(LiverpoolFixture, ConstantEngineDumpsItsRamThroughTheCounters) {
    const u64 target = GuestWords({0, 0});
    Stream ccb;
    ccb.Packet(PM4ItOpcode::WriteConstRam, {0x100, 0xCAFE, 0xBEEF})
        .Packet(PM4ItOpcode::IncrementCeCounter, {0})
        .Packet(PM4ItOpcode::WaitOnDeCounterDiff, {1})
        .Packet(PM4ItOpcode::DumpConstRam, {0x100, 2, Low(target), High(target)});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::WaitOnCeCounter, {0}).Packet(PM4ItOpcode::IncrementDeCounter, {0});
    Run(dcb, ccb);
    EXPECT_EQ(LoadU32(target), 0xCAFEu);
    EXPECT_EQ(LoadU32(target + 4), 0xBEEFu);
    EXPECT_EQ(liverpool->constant_engine_counter, 1u);
    EXPECT_EQ(liverpool->draw_engine_counter, 1u);
}

// A constant engine waiting for a draw-engine count its stream never reaches
// waits on without holding the command thread: other queues run, the thread
// sleeps rather than spins, and the command processor still stops.
TEST_F(LiverpoolFixture, AConstantEngineWaitThatNeverEndsSleepsAndLetsOtherQueuesRun) {
    Stream ccb;
    ccb.Packet(PM4ItOpcode::IncrementCeCounter, {0}).Packet(PM4ItOpcode::WaitOnDeCounterDiff, {1});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::Nop, {0});
    Submit(dcb, ccb);
    liverpool->PushTask(1, RunOnQueue([this] { trace.Add("queue 1 runs"); }));
    ASSERT_TRUE(WaitFor([&] { return liverpool->pending_task_count.load() == 1; }));
    EXPECT_EQ(trace.Entries(), std::vector<std::string>{"queue 1 runs"});

    clockid_t clock{};
    ASSERT_EQ(pthread_getcpuclockid(liverpool->command_thread_handle.load(), &clock), 0);
    const auto cpu_ns = [clock] {
        timespec now{};
        clock_gettime(clock, &now);
        return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
    };
    const auto wall_start = std::chrono::steady_clock::now();
    const long long cpu_start = cpu_ns();
    // A measuring window: the waiting thread's CPU time over it.
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    const long long cpu_used = cpu_ns() - cpu_start;
    const long long wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - wall_start)
                               .count();
    EXPECT_LT(cpu_used * 5, wall) << cpu_used << " ns of CPU in " << wall << " ns";
    EXPECT_EQ(liverpool->graphics_submissions_finished.load(), 0u);
    liverpool.reset();
}

TEST_F(LiverpoolFixture, ExtentHintsFollowTheTargetPackets) {
    Stream dcb;
    dcb.Packet(PM4ItOpcode::SetContextReg, {0x318, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})
        .Packet(PM4ItOpcode::Nop, {0x00400080}) // 128 x 64
        .Packet(PM4ItOpcode::SetContextReg, {0x318 + 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    Run(dcb);
    EXPECT_EQ(liverpool->color_target_extents[0].width, 128u);
    EXPECT_EQ(liverpool->color_target_extents[0].height, 64u);
    // Twelve values: no hint is looked for and the extent clears.
    EXPECT_FALSE(liverpool->color_target_extents[1].Valid());
}

// The GPU clock as end-of-pipe timestamps write it, in each time base. Each
// case reads QUARN_GPU_CLOCK afresh, in a process of its own under ctest.
class TimestampFixture : public LiverpoolFixture,
                         public testing::WithParamInterface<const char*> {};

u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

u64 TscAt(u64 frequency) {
    return ScaleTicks(Libraries::Kernel::sceKernelReadTsc(),
                      Libraries::Kernel::sceKernelGetTscFrequency(), frequency);
}

TEST_P(TimestampFixture, EndOfPipeTimestampsFollowTheClockMode) {
    const std::string mode = GetParam();
    setenv("QUARN_GPU_CLOCK", mode.c_str(), 1);
    g_quarn_flips = 3;
    const u64 stamps = GuestWords({0, 0});
    Stream dcb;
    dcb.Packet(PM4ItOpcode::EventWriteEop,
               {kEopHeaderControl, Low(stamps), EopSelects(stamps, 0, 3), 0, 0})
        .Packet(PM4ItOpcode::EventWriteEop,
               {kEopHeaderControl, Low(stamps + 8), EopSelects(stamps + 8, 0, 4), 0, 0});
    const u64 before_ns = SteadyNs();
    const u64 before_tsc = TscAt(100'000'000);
    const u64 before_core = TscAt(800'000'000);
    Run(dcb);
    const u64 after_core = TscAt(800'000'000);
    const u64 after_tsc = TscAt(100'000'000);
    const u64 after_ns = SteadyNs();

    const u64 clock = LoadU64(stamps);
    if (mode == "frame") {
        EXPECT_EQ(clock, 1'000'000'000'000ull + 3 * 16'666'667ull);
    } else if (mode == "100mhz") {
        EXPECT_GE(clock, before_ns / 10);
        EXPECT_LE(clock, after_ns / 10);
    } else if (mode == "tsc") {
        EXPECT_GE(clock, before_tsc);
        EXPECT_LE(clock, after_tsc);
    } else {
        EXPECT_GE(clock, before_ns);
        EXPECT_LE(clock, after_ns);
    }
    // The performance counter is the time stamp counter in GPU core clock ticks in every mode.
    EXPECT_GE(LoadU64(stamps + 8), before_core);
    EXPECT_LE(LoadU64(stamps + 8), after_core);
}

INSTANTIATE_TEST_SUITE_P(ClockModes, TimestampFixture,
                         testing::Values("nanoseconds", "100mhz", "tsc", "frame"),
                         [](const auto& info) { return std::string{info.param}; });

// Death tests re-run the binary, so the switches they set are read afresh.
class LiverpoolDeathTest : public LiverpoolFixture {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        LiverpoolFixture::SetUp();
    }
};

// The end runs the runtime's stop cleanup, which keeps the pipeline cache of
// the start, after the fault's line.
TEST_F(LiverpoolDeathTest, AnExceptionOnTheCommandThreadEndsTheProcessWithStatusThree) {
    EXPECT_EXIT(
        {
            Common::SetStopCleanup(::Test::SayStopCleanupRan);
            setenv("QUARN_TEST_GPU_THROW", "2", 1);
            AttachRecorder();
            liverpool->SubmitDone();
            WaitFor([&] { return !liverpool->submit_done_pending.load(); });
            liverpool->SubmitDone();
            WaitFor([] { return false; });
        },
        testing::ExitedWithCode(3),
        std::string{"Fault: C\\+\\+ exception on the GPU command thread: test exception "
                    "\\(QUARN_TEST_GPU_THROW\\).*"} +
            ::Test::kStopCleanupLine);
}

TEST_F(LiverpoolDeathTest, AnUnknownOpcodeStops) {
    EXPECT_EXIT(
        {
            Stream dcb;
            dcb.Packet(static_cast<PM4ItOpcode>(0xEE), {0});
            Run(dcb);
        },
        testing::ExitedWithCode(23), "Unknown PM4 type 3 opcode 0xee with count 1");
}

} // namespace
