// Switches of the command processor and of the GPU clock that are read once
// per process. Each test runs in a process of its own, sets its group of
// switches before the command processor starts, and checks what each switch
// of the group does: the lines the diagnostics print, and the order, the
// drains and the fence writes that the behaviour switches change.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/host_imports.h"
#include "liverpool_fixture.h"
#include "pipe_rasterizer.h"

namespace LiverpoolTest {
namespace {

using Clock = std::chrono::steady_clock;
using Op = PM4ItOpcode;

// Sets switches (and optionally starts capturing standard output) before the
// fixture's command processor is made: as a base listed before the fixture,
// it is constructed first.
struct EarlySwitches {
    EarlySwitches(std::initializer_list<std::pair<const char*, const char*>> switches,
                  bool capture) {
        for (const auto& [name, value] : switches) {
            setenv(name, value, 1);
        }
        if (capture) {
            testing::internal::CaptureStdout();
        }
        capturing = capture;
    }
    // The captured output; shown on standard error when a failed assertion
    // left the test before it read the output, so that the failure is seen.
    std::string TakeOutput() {
        capturing = false;
        return ::Test::CapturedStdout();
    }
    ~EarlySwitches() {
        if (capturing) {
            std::fputs(::Test::CapturedStdout().c_str(), stderr);
        }
    }
    bool capturing = false;
};

// A scheduler past tick 10 that records the ticks it is asked to run work at.
class TickScheduler : public NullScheduler {
public:
    u64 CurrentTick() const override {
        return 10;
    }
    void DeferPriorityOperationAt(u64 tick, Common::UniqueFunction<void> callable) override {
        {
            std::scoped_lock lock{mutex};
            armed.push_back(tick);
        }
        callable();
    }
    std::vector<u64> Armed() {
        std::scoped_lock lock{mutex};
        return armed;
    }

private:
    std::mutex mutex;
    std::vector<u64> armed;
};

// Readbacks in flight (since tick 4) while the test says so.
class InFlightReadbacks : public ManualReadbacks {
public:
    u32 ReadbacksInFlight() const override {
        return in_flight.load();
    }
    std::optional<u64> OldestReadbackTick() const override {
        return in_flight.load() != 0 ? std::optional<u64>{4} : std::nullopt;
    }
    std::atomic<u32> in_flight{0};
};

// The hand-consumed draw pipe, recording its drains, counting the questions
// whether it is in use (asked after every unmet memory-wait test), and able
// to hold the command thread in the drain at the end of a loop pass.
class SwitchPipe : public PipeRasterizer {
public:
    using PipeRasterizer::PipeRasterizer;

    void DrainDrawPipe(u32 reason, u32 line, std::string_view site) override {
        {
            std::scoped_lock lock{drain_mutex};
            drains.push_back(fmt::format("{} {}", reason, site));
        }
        if (reason == 0x103 && hold_pass_end.load() && hold_when()) {
            std::unique_lock lock{drain_mutex};
            held.store(true);
            held_cv.wait(lock, [this] { return !hold_pass_end.load(); });
        }
        PipeRasterizer::DrainDrawPipe(reason, line, site);
    }
    void ReleasePassEnd() {
        {
            std::scoped_lock lock{drain_mutex};
            hold_pass_end.store(false);
        }
        held_cv.notify_all();
    }
    std::size_t CountDrains(std::string_view entry) {
        std::scoped_lock lock{drain_mutex};
        return std::count(drains.begin(), drains.end(), entry);
    }
    bool UseDrawPipe() const override {
        pipe_questions.fetch_add(1);
        return true;
    }
    DrawScheduler& Scheduler() override {
        return scheduler;
    }
    DrawPreparation* Preparation() override {
        return preparation.load();
    }
    ReadbackCache& Readbacks() override {
        return in_flight_readbacks;
    }

    TickScheduler scheduler;
    InFlightReadbacks in_flight_readbacks;
    mutable std::atomic<u64> pipe_questions{0};
    std::atomic<DrawPreparation*> preparation{nullptr};
    std::atomic<bool> hold_pass_end{false};
    // Which pass end to hold, asked on the command thread.
    std::function<bool()> hold_when = [] { return true; };
    std::atomic<bool> held{false};

private:
    std::mutex drain_mutex;
    std::condition_variable held_cv;
    std::vector<std::string> drains;
};

// Records the order in which submissions are prepared and begun. The first
// submission, once enqueued, gives a second one up to 200 ms to be queued
// meanwhile, which the order of submissions must not allow.
class OrderPreparation : public DrawPreparation {
public:
    std::shared_ptr<Vulkan::PreparedSubmission> Build(std::span<const u32>) override {
        // Never looked into: a record that is there, owned by a stand-in.
        return {owner, reinterpret_cast<Vulkan::PreparedSubmission*>(owner.get())};
    }
    void Enqueue(u64 submission_id, std::shared_ptr<Vulkan::PreparedSubmission>) override {
        std::size_t count = 0;
        {
            std::scoped_lock lock{mutex};
            enqueued.push_back(submission_id);
            count = enqueued.size();
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds{200};
        while (count == 1 && !second_queued() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
    }
    void BeginSubmission(u64 submission_id, const Regs&, u64) override {
        std::scoped_lock lock{mutex};
        begun.push_back(submission_id);
    }
    const Vulkan::PreparedDraw* NextDraw() override {
        return nullptr;
    }
    void EndSubmission() override {}

    std::size_t Enqueued() {
        std::scoped_lock lock{mutex};
        return enqueued.size();
    }
    std::pair<std::vector<u64>, std::vector<u64>> Orders() {
        std::scoped_lock lock{mutex};
        return {enqueued, begun};
    }

    std::function<bool()> second_queued;

private:
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::mutex mutex;
    std::vector<u64> enqueued;
    std::vector<u64> begun;
};

class SwitchFixture : public LiverpoolFixture {
protected:
    void AttachPipe() {
        pipe = std::make_unique<SwitchPipe>(*liverpool, trace);
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = pipe.get(); });
    }
    void TearDown() override {
        if (pipe != nullptr) {
            pipe->ReleasePassEnd();
        }
        liverpool.reset();
        runtime_disabled_optimizations = 0;
        LiverpoolFixture::TearDown();
    }
    // Sets the readbacks' acceptance on the command thread, which reads it.
    void DeferFences(bool defer) {
        liverpool->SendCommand<true>([this, defer] { pipe->in_flight_readbacks.pending = defer; });
    }

    static Stream Eop(u64 address, u32 interrupt_select, u32 data_select, u64 data) {
        Stream stream;
        stream.Packet(Op::EventWriteEop,
                      {kEopHeaderControl, Low(address),
                       EopSelects(address, interrupt_select, data_select), Low(data), High(data)});
        return stream;
    }
    // WAIT_REG_MEM on the u32 at `address` until it equals `reference`.
    static Stream WaitEqual(u64 address, u32 reference) {
        Stream stream;
        stream.Packet(Op::WaitRegMem,
                      {0x13, Low(address), High(address), reference, 0xFFFFFFFF, 10});
        return stream;
    }
    static Stream WriteData(u64 address, u32 value) {
        Stream stream;
        stream.Packet(Op::WriteData, {5u << 8, Low(address), High(address), value});
        return stream;
    }
    // A compute ring of `dwords` on pipe 0; returns its virtual queue id.
    u32 MapRing(u32 dwords) {
        Liverpool::AscQueueInfo info;
        info.map_base_addr = Host::AllocateGuest(u64{dwords} * 4);
        info.read_addr = Host::AllocateGuest(4);
        StoreU32(info.read_addr, 0);
        info.ring_size_dw = dwords;
        return liverpool->compute_rings.insert(std::move(info)).index + 1;
    }
    // Waits for the end of the pass that finished every task so far, whether
    // or not idleness looks at it.
    void WaitRetired() {
        const u64 accepted = liverpool->graphics_submissions_accepted.load();
        ASSERT_TRUE(WaitFor([&] {
            return liverpool->graphics_submissions_finished.load() >= accepted &&
                   liverpool->pending_task_count.load() == 0 && liverpool->idle_flag.load();
        }));
    }
    void RunRetired(const Stream& dcb) {
        Submit(dcb);
        WaitRetired();
    }
    // Rings `stream` from the start of the queue's ring and waits for it.
    void RunCompute(u32 vqid, const Stream& stream) {
        auto* ring = reinterpret_cast<u32*>(
            liverpool->compute_rings[Common::SlotId{vqid - 1}].map_base_addr);
        std::memcpy(ring, stream.dwords.data(), stream.Size() * 4);
        liverpool->SubmitAsc(vqid, {ring, stream.Size()});
        WaitRetired();
    }
    // A nested buffer of one NOP, called by an INDIRECT_BUFFER packet.
    static Stream CallNop() {
        Stream nested;
        nested.Packet(Op::Nop, {0});
        const auto buffer = nested.ToGuest();
        const auto address = reinterpret_cast<u64>(buffer.data());
        Stream call;
        call.Packet(Op::IndirectBuffer,
                    {Low(address), High(address), static_cast<u32>(buffer.size())});
        return call;
    }

    std::unique_ptr<SwitchPipe> pipe;
};

// ---------------------------------------------------------------------------
// Diagnostics: every line is checked after one five-second window, which the
// periodic reports need.

class DiagnosticsFixture : protected EarlySwitches, public SwitchFixture {
protected:
    DiagnosticsFixture()
        : EarlySwitches{{{"QUARN_DCB_STATS", "1"},
                         {"QUARN_WAIT_TRACE", "1"},
                         {"QUARN_READBACK_WAKE", "1"},
                         {"QUARN_SKIP_IB_DRAIN", "1"},
                         {"QUARN_TIMESTAMP_STATS", "1"},
                         {"QUARN_TEST_OVERTAKE_LOG", "1"},
                         {"QUARN_GFX_WAIT_SUBMIT_DONE_MS", "60000"},
                         {"QUARN_TEST_CP_STALL", "20:600"},
                         {"QUARN_TEST_LATE_IRQ", "20:600"},
                         {"QUARN_TEST_LATE_TIMESTAMP", "20:600"}},
                        true} {}

    // Every task waits for the end of the frame it was submitted in.
    void RunFrame(const Stream& dcb) {
        Submit(dcb);
        liverpool->SubmitDone();
        WaitIdle();
    }
    // Submits a frame whose memory wait on `address` is unmet and lets it
    // run until the command processor has tested the wait twice more.
    void StartUnmetWait(u64 address, u32 reference) {
        const u64 before = pipe->pipe_questions.load();
        Submit(WaitEqual(address, reference));
        liverpool->SubmitDone();
        ASSERT_TRUE(WaitFor([&] { return pipe->pipe_questions.load() >= before + 2; }));
    }
    void SeeTwoMoreTests() {
        const u64 before = pipe->pipe_questions.load();
        ASSERT_TRUE(WaitFor([&] { return pipe->pipe_questions.load() >= before + 2; }));
    }
};

std::string LineStartingWith(const std::string& text, std::string_view start) {
    const auto at = text.find(start);
    if (at == std::string::npos) {
        return {};
    }
    return text.substr(at, text.find('\n', at) - at);
}

TEST_F(DiagnosticsFixture, DiagnosticSwitchesPrintTheirLinesAndReports) {
    AttachPipe();

    // Buffer statistics: a submitted buffer of 12 draws after a CLEAR_STATE,
    // two context and one SH register value, with a dispatch and a nested
    // buffer of 3 draws. No other buffer of this test has a draw.
    Stream nested;
    for (int i = 0; i < 3; ++i) {
        nested.Packet(Op::DrawIndexAuto, {3, 2});
    }
    const auto nested_buffer = nested.ToGuest();
    const auto nested_address = reinterpret_cast<u64>(nested_buffer.data());
    Stream counted;
    counted.Packet(Op::ClearState, {0})
        .Packet(Op::SetContextReg, {0x202, 0x11, 0x22})
        .Packet(Op::SetShReg, {0x0C, 0xAAAA})
        .Packet(Op::DispatchDirect, {1, 1, 1, 1})
        .Packet(Op::IndirectBuffer, {Low(nested_address), High(nested_address), 3 * 3});
    for (int i = 0; i < 12; ++i) {
        counted.Packet(Op::DrawIndexAuto, {3, 2});
    }
    RunFrame(counted);

    // A task waits for the end of its frame before it starts.
    const u64 frame_write = GuestWords({0});
    Submit(WriteData(frame_write, 0x55));
    std::this_thread::sleep_for(std::chrono::milliseconds{30});
    EXPECT_EQ(LoadU32(frame_write), 0u) << "the task waits for the frame's end";
    liverpool->SubmitDone();
    WaitIdle();
    EXPECT_EQ(LoadU32(frame_write), 0x55u);

    // The range trace, read at the first fence write: one write inside the
    // range, one outside; the counter's value is printed with it.
    const u64 traced = GuestWords({0, 0});
    const u64 counter = GuestWords({7});
    const u64 untraced = GuestWords({0});
    const std::string range = fmt::format("{:x}:{:x}:{:x}", traced, traced + 8, counter);
    setenv("QUARN_EOP_RANGE_TRACE", range.c_str(), 1);
    const u64 timestamp = GuestWords({0});
    Stream fences = Eop(traced, 2, 1, 0x2A);
    fences.Append(Eop(untraced, 2, 1, 0x2B))
        .Append(Eop(timestamp, 0, 3, 0))
        .Append(Eop(timestamp, 0, 3, 0));
    RunFrame(fences);
    EXPECT_EQ(LoadU32(traced), 0x2Au);
    EXPECT_EQ(LoadU32(untraced), 0x2Bu);
    EXPECT_NE(LoadU64(timestamp), 0u);
    // The late-interrupt test is armed but not yet due: nothing is withheld.
    EXPECT_EQ(Interrupts(InterruptId::GfxEop), 2u);

    // The readback wake: readbacks in flight since tick 4, which the
    // scheduler has passed, arm a wake-up at that tick once.
    pipe->in_flight_readbacks.in_flight.store(1);
    liverpool->SendCommand<true>([] {});
    EXPECT_TRUE(WaitFor([&] { return !pipe->scheduler.Armed().empty(); }));
    pipe->in_flight_readbacks.in_flight.store(0);
    liverpool->SendCommand<true>([] {});
    EXPECT_EQ(pipe->scheduler.Armed(), std::vector<u64>{4});

    // Nested compute buffers do not drain the draw pipe; other packets do.
    const u32 vqid = MapRing(64);
    Stream calls = CallNop();
    calls.Append(CallNop());
    RunCompute(vqid, calls);
    EXPECT_EQ(pipe->CountDrains("258 ProcessCompute"), 0u);
    Stream event;
    event.Packet(Op::EventWrite, {0x04});
    RunCompute(vqid, event);
    EXPECT_EQ(pipe->CountDrains("258 ProcessCompute"), 1u);

    // Memory waits: one met at once, one that waits 5 ms or more while the
    // value goes from 0 to 7 before it is met.
    const u64 met = GuestWords({5});
    const u64 unmet = GuestWords({0});
    RunFrame(WaitEqual(met, 5));
    StartUnmetWait(unmet, 1);
    const auto unmet_start = Clock::now();
    StoreU32(unmet, 7);
    SeeTwoMoreTests();
    std::this_thread::sleep_until(unmet_start + std::chrono::milliseconds{6});
    StoreU32(unmet, 1);
    WaitIdle();

    // An overtake: a write performed while a fence waits for its readback.
    pipe->starts_readbacks = true;
    const u64 deferred = GuestWords({0});
    const u64 overtaking = GuestWords({0});
    Stream overtake = Eop(deferred, 0, 1, 9);
    overtake.Append(WriteData(overtaking, 3));
    RunFrame(overtake);
    EXPECT_EQ(LoadU32(overtaking), 3u);
    EXPECT_EQ(LoadU32(deferred), 0u);
    pipe->in_flight_readbacks.Land();
    EXPECT_EQ(LoadU32(deferred), 9u);
    pipe->starts_readbacks = false;

    // After five seconds, the next of each event reports the window.
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds{5100});
    RunFrame(Eop(timestamp, 0, 3, 0));
    const u64 late_unmet = GuestWords({0});
    StartUnmetWait(late_unmet, 1);
    StoreU32(late_unmet, 1);
    WaitIdle();
    DeferFences(true);
    pipe->starts_readbacks = true;
    const u64 late_deferred = GuestWords({0});
    Stream late_overtake = Eop(late_deferred, 0, 1, 9);
    late_overtake.Append(WriteData(overtaking + 4, 4));
    RunFrame(late_overtake);
    pipe->in_flight_readbacks.Land();
    EXPECT_EQ(LoadU32(late_deferred), 9u);

    const std::string out = TakeOutput();
    EXPECT_EQ(CountOf(out, "GPU command thread: wakes when the GPU finishes a pending readback "
                           "(QUARN_READBACK_WAKE=1)\n"),
              1u);
    EXPECT_EQ(CountOf(out, "GPU: nested compute buffers do not drain the draw pipe "
                           "(QUARN_SKIP_IB_DRAIN=1)\n"),
              1u);
    for (const char* announcement : {"Test: command processor stalls 20 ms every 600 s\n",
                                     "Test: a 64-bit end-of-pipe value 20 ms late every 600 s\n",
                                     "Test: end-of-pipe interrupts held 20 ms every 600 s\n"}) {
        EXPECT_EQ(CountOf(out, announcement), 1u) << announcement;
    }

    const std::string submitted = LineStartingWith(out, "DCB stats submitted: ");
    EXPECT_NE(submitted.find("max 12 draws in one buffer"), std::string::npos) << submitted;
    EXPECT_NE(submitted.find("draw buffers: 100% start with ClearState, 2 ctx + 1 sh reg writes "
                             "before first draw; draws/buffer hist 0:"),
              std::string::npos)
        << submitted;
    EXPECT_NE(submitted.find(" 1-9:0 10-99:1 100-499:0 500-1999:0 2000+:0"), std::string::npos)
        << submitted;
    const std::string indirect = LineStartingWith(out, "DCB stats indirect: ");
    EXPECT_NE(indirect.find("max 3 draws in one buffer"), std::string::npos) << indirect;
    EXPECT_NE(
        indirect.find("draw buffers: 0% start with ClearState, 0 ctx + 0 sh reg writes before "
                      "first draw; draws/buffer hist 0:0 1-9:1 10-99:0"),
        std::string::npos)
        << indirect;

    const std::string range_line = LineStartingWith(out, "EOP trace: ");
    EXPECT_NE(range_line.find(fmt::format(" ms label {:#x} = 0x2a, counter 7, thread ", traced)),
              std::string::npos)
        << range_line;
    EXPECT_EQ(CountOf(out, "EOP trace: "), 1u);

    EXPECT_NE(out.find(fmt::format("Wait trace: gfx wait {:#x} ref 0x5 mask 0xffffffff func 3, "
                                   "value now 0x5: met\n",
                                   met)),
              std::string::npos);
    EXPECT_NE(out.find(fmt::format("Wait trace: gfx wait {:#x} ref 0x1 mask 0xffffffff func 3, "
                                   "value now 0: waits\n",
                                   unmet)),
              std::string::npos);
    const std::string long_wait = LineStartingWith(out, "Wait trace: long gfx wait ");
    EXPECT_NE(long_wait.find(fmt::format(" ms at {:#x} ref 0x1 func 3, ", unmet)),
              std::string::npos)
        << long_wait;
    EXPECT_TRUE(long_wait.ends_with(" polls, values seen 0 0x7 0 0 (2)")) << long_wait;
    // The late wait may take 5 ms too on a loaded machine; its line comes later.
    // Three waits were counted in the window: two of them unmet at first.
    std::map<u64, std::pair<int, int>> windows;
    for (const auto& [address, unmet_at_first] :
         {std::pair{met, 0}, std::pair{unmet, 1}, std::pair{late_unmet, 1}}) {
        auto& [total, unmet_count] = windows[address >> 20];
        ++total;
        unmet_count += unmet_at_first;
    }
    std::string expected_windows;
    for (const auto& [window, counts] : windows) {
        expected_windows +=
            fmt::format(" {:#x}: {} ({} unmet)", window << 20, counts.first, counts.second);
    }
    EXPECT_NE(out.find("Wait trace (5 s): gfx memory waits by window:" + expected_windows + "\n"),
              std::string::npos)
        << out;
    const std::string durations =
        LineStartingWith(out, "Wait trace (5 s): unmet gfx waits by duration: ");
    unsigned long long buckets[5]{};
    ASSERT_EQ(std::sscanf(durations.c_str(),
                          "Wait trace (5 s): unmet gfx waits by duration: <1 ms %llu, 1-5 ms %llu, "
                          "5-12 ms %llu, 12-20 ms %llu, >20 ms %llu",
                          &buckets[0], &buckets[1], &buckets[2], &buckets[3], &buckets[4]),
              5)
        << durations;
    EXPECT_EQ(buckets[0] + buckets[1] + buckets[2] + buckets[3] + buckets[4], 2u) << durations;
    EXPECT_GE(buckets[2] + buckets[3] + buckets[4], 1u) << "the long wait took 5 ms or more";

    const std::string timestamps = LineStartingWith(out, "GPU timestamps (5 s): ");
    EXPECT_EQ(timestamps, "GPU timestamps (5 s): 1 addresses") << out;
    // Each clock value is noted twice: when its packet is decoded as a pending
    // fence, and when it is written. The report comes at the fifth note.
    const std::string slot_start =
        fmt::format("  eop clock {}: ", reinterpret_cast<const void*>(timestamp));
    const std::string slot = LineStartingWith(out, slot_start);
    unsigned long long writes = 0;
    unsigned long long gaps[3]{};
    ASSERT_EQ(std::sscanf(slot.c_str() + std::min(slot.size(), slot_start.size()),
                          "%llu writes, gaps <1 ms %llu, 1-8 ms %llu, >8 ms %llu", &writes,
                          &gaps[0], &gaps[1], &gaps[2]),
              4)
        << out;
    EXPECT_EQ(writes, 5u) << slot;
    EXPECT_EQ(gaps[0] + gaps[1] + gaps[2], 4u) << slot;
    EXPECT_GE(gaps[2], 1u) << "the five seconds between the frames: " << slot;

    EXPECT_EQ(CountOf(out, fmt::format("Overtake: write data at {:#x} while a fence waits for its "
                                       "readback\n",
                                       overtaking)),
              1u);
    EXPECT_EQ(CountOf(out, "Overtakes (5 s): write data 2\n"), 1u) << out;
}

// ---------------------------------------------------------------------------
// Submission, idleness, fault commands, end-of-pipe paths and drains.

class BehaviourFixture : protected EarlySwitches, public SwitchFixture {
protected:
    BehaviourFixture()
        : EarlySwitches{{{"QUARN_SYNC_SUBMIT", "1"},
                         {"QUARN_GFX_START_DELAY_US", "10000"},
                         {"QUARN_SUBMIT_ORDER_LOCK", "0"},
                         {"QUARN_WORK_RETIRED", "0"},
                         {"QUARN_WAIT_SERVICES_FAULTS", "1"},
                         {"QUARN_ASYNC_FENCES", "1"},
                         {"QUARN_DEFER_RAYCAST_FENCES", "0"},
                         {"QUARN_FEWER_DRAINS", "1"}},
                        false} {}
};

TEST_F(BehaviourFixture, BehaviourSwitchesChangeWhatTheCommandProcessorDoes) {
    // A submission returns once its task has finished (or after 50 ms); the
    // task starts 10 ms after the submission.
    const u64 written = GuestWords({0});
    const auto submitted = Clock::now();
    Submit(WriteData(written, 0x11));
    const auto returned = Clock::now() - submitted;
    EXPECT_TRUE(LoadU32(written) == 0x11u || returned >= std::chrono::milliseconds{50});
    EXPECT_GE(returned, std::chrono::milliseconds{10});
    WaitRetired();

    // Without the order lock a submission does not take the order mutex.
    {
        std::unique_lock order{liverpool->submission_order_mutex};
        auto submission = std::async(std::launch::async, [&] { Submit(WriteData(written, 0x12)); });
        EXPECT_EQ(submission.wait_for(std::chrono::seconds{10}), std::future_status::ready);
        order.unlock();
        submission.get();
    }
    WaitRetired();
    EXPECT_EQ(LoadU32(written), 0x12u);

    // Held at the end of the pass that finished the only task: the idle flag
    // is not set yet, and without the retire test the processor is idle.
    AttachPipe();
    const u64 finished = liverpool->graphics_submissions_finished.load() + 1;
    pipe->hold_when = [this, finished] {
        return liverpool->graphics_submissions_finished.load() >= finished;
    };
    pipe->hold_pass_end.store(true);
    Submit(Stream{}.Packet(Op::Nop, {0}));
    ASSERT_TRUE(WaitFor([&] { return pipe->held.load(); }));
    EXPECT_EQ(liverpool->pending_task_count.load(), 0u);
    EXPECT_FALSE(liverpool->idle_flag.load());
    EXPECT_TRUE(liverpool->IsGpuIdle());

    // Still held there, no command running: a waiting thread runs a fault
    // command itself.
    std::thread::id ran_on;
    std::thread sender{
        [&] { liverpool->SendFaultCommand([&] { ran_on = std::this_thread::get_id(); }); }};
    EXPECT_TRUE(WaitFor([&] { return liverpool->ServiceQueuedCommands(); }));
    pipe->ReleasePassEnd();
    sender.join();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    WaitRetired();

    // Without the order lock, submissions from two threads still begin in
    // the order of their prepared records: the second waits for the first.
    OrderPreparation order;
    const u64 accepted = liverpool->graphics_submissions_accepted.load();
    order.second_queued = [&] {
        return liverpool->graphics_submissions_accepted.load() > accepted;
    };
    pipe->preparation.store(&order);
    std::thread first{[&] { Submit(Stream{}.Packet(Op::Nop, {0})); }};
    ASSERT_TRUE(WaitFor([&] { return order.Enqueued() == 1; }));
    std::thread second{[&] { Submit(Stream{}.Packet(Op::Nop, {0})); }};
    first.join();
    second.join();
    WaitRetired();
    pipe->preparation.store(nullptr);
    const auto [enqueued, begun] = order.Orders();
    EXPECT_EQ(enqueued.size(), 2u);
    EXPECT_EQ(begun, enqueued);

    // End-of-pipe writes go through the copy pool, unless host mask bit 18
    // says no.
    const u64 fence = GuestWords({0});
    RunRetired(Eop(fence, 2, 1, 5));
    EXPECT_EQ(pipe->in_flight_readbacks.after_copies.load(), 1u);
    EXPECT_EQ(LoadU32(fence), 5u);
    runtime_disabled_optimizations = u64{1} << 18;
    RunRetired(Eop(fence, 2, 1, 6));
    EXPECT_EQ(pipe->in_flight_readbacks.after_copies.load(), 1u);
    EXPECT_EQ(LoadU32(fence), 6u);
    EXPECT_EQ(Interrupts(InterruptId::GfxEop), 2u);

    // A fence whose event starts readbacks is not deferred behind them.
    pipe->starts_readbacks = true;
    RunRetired(Eop(fence, 2, 1, 7));
    EXPECT_EQ(LoadU32(fence), 7u);
    EXPECT_EQ(pipe->in_flight_readbacks.DeferredFenceCount(), 0u);
    EXPECT_EQ(pipe->flushes.load(), 0u);
    pipe->starts_readbacks = false;

    // Compute waits and nested buffers do not drain the draw pipe first.
    const u32 vqid = MapRing(64);
    const u64 met = GuestWords({5});
    Stream compute = WaitEqual(met, 5);
    compute.Append(CallNop());
    RunCompute(vqid, compute);
    EXPECT_EQ(pipe->CountDrains("258 ProcessCompute"), 0u);

    // A graphics wait that a queued fence will satisfy goes on before the
    // deferred fences are looked at, which would drain the draw pipe.
    const u64 deferred = GuestWords({0});
    Common::UniqueFunction<void> job{[deferred] { StoreU32(deferred, 1); }};
    liverpool->SendCommand<true>([&] {
        ASSERT_TRUE(pipe->in_flight_readbacks.DeferUntilLastReadback(job, deferred, 1, 4));
    });
    const u64 queued = GuestWords({0});
    Stream wait = Eop(queued, 0, 1, 8);
    wait.Append(WaitEqual(queued, 8));
    RunRetired(wait);
    EXPECT_EQ(pipe->CountDrains("257 LandDeferredFenceFor"), 0u);
    EXPECT_EQ(LoadU32(queued), 8u);
    pipe->in_flight_readbacks.Land();
    EXPECT_EQ(LoadU32(deferred), 1u);
}

// ---------------------------------------------------------------------------
// The modes of fences deferred behind readbacks.

class DeferredFenceModesFixture : protected EarlySwitches, public SwitchFixture {
protected:
    DeferredFenceModesFixture()
        : EarlySwitches{{{"QUARN_RAYCAST_FLUSH", "lazy"}, {"QUARN_DEFERRED_WAITS", "land"}},
                        false} {}
};

TEST_F(DeferredFenceModesFixture, ALazyFenceDoesNotFlushAndAWaitOnItLandsTheReadbacks) {
    AttachPipe();
    pipe->starts_readbacks = true;
    const u64 fence = GuestWords({0});
    Stream dcb = Eop(fence, 2, 1, 9);
    dcb.Packet(Op::Nop, {0, 0});
    Run(dcb);
    EXPECT_EQ(LoadU32(fence), 0u) << "deferred behind the readbacks its event started";
    EXPECT_EQ(pipe->flushes.load(), 0u);
    EXPECT_EQ(pipe->in_flight_readbacks.DeferredFenceCount(), 1u);

    // The wait lands the readbacks (at the deferred fence's tick) before it
    // goes on, so the fence is in memory when the draw after it runs.
    pipe->starts_readbacks = false;
    Stream wait = WaitEqual(fence, 9);
    wait.Packet(Op::DrawIndexAuto, {4, 2});
    Run(wait);
    EXPECT_EQ(pipe->in_flight_readbacks.landed_ticks, std::vector<u64>{1});
    EXPECT_EQ(LoadU32(fence), 9u);
    EXPECT_EQ(Interrupts(InterruptId::GfxEop), 1u);
}

} // namespace
} // namespace LiverpoolTest
