// Fences, end-of-pipe events and memory waits: when the writes that end the
// game's work reach guest memory, and when their interrupts are raised,
// relative to the work the renderer records before them.

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/assert.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/host_imports.h"
#include "core/platform.h"
#include "shim/quarn_write_log.h"
#include "video_core/amdgpu/gpu_clock.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_internal.h"

namespace Vulkan {
// Tags the GPU writes of the current thread with the place that makes them. WriteSite sets it for
// a scope; outside such a scope it is 0 here.
thread_local u32 g_gpu_write_site = 0;
} // namespace Vulkan

namespace AmdGpu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 kSiteDma = 4;

// Host-mask bits read here.
constexpr u32 kNoCopyPoolFences = 18;
// When set, end-of-pipe events and compute releases on the draw pipe thread wait for host copies
// in place instead of being queued behind them.
constexpr u32 kDirectEopOnPipeThread = 41;

// A test switch "ms:s": every s seconds, ms milliseconds of something; first
// due 30 s after its first use.
struct PeriodicTest {
    u32 milliseconds = 0;
    u32 period_seconds = 0;
    Clock::time_point next_due{};

    // "50:10" means 50 ms every 10 s and is announced. "50" alone leaves the period at 0, so after
    // the first 30 s each Due call returns true, without an announcement. The announcement is used
    // as a printf format and must take two unsigned values.
    PeriodicTest(const char* name, const char* announcement) {
        const char* value = std::getenv(name);
        const int parsed =
            value != nullptr ? std::sscanf(value, "%u:%u", &milliseconds, &period_seconds) : 0;
        // Also covers the negative result sscanf gives when the input ends before a number.
        if (parsed < 1) {
            milliseconds = 0;
        }
        if (parsed < 2) {
            period_seconds = 0;
        }
        if (parsed == 2 && milliseconds != 0 && period_seconds != 0) {
            std::printf(announcement, milliseconds, period_seconds);
        }
        next_due = Clock::now() + std::chrono::seconds{30};
    }

    // True once per period while active; moves the next due time on.
    bool Due() {
        const auto now = Clock::now();
        if (milliseconds == 0 || now < next_due) {
            return false;
        }
        // Counts from now, not from the old due time, so periods missed during a pause are not
        // made up.
        next_due = now + std::chrono::seconds{period_seconds};
        return true;
    }

    void Sleep() const {
        std::this_thread::sleep_for(std::chrono::milliseconds{milliseconds});
    }
};

// Keeps the thread's GPU-write site tag for a scope.
class WriteSite {
public:
    // Saves the old tag instead of assuming 0, so scopes can nest on one thread.
    explicit WriteSite(u32 site) : saved{Vulkan::g_gpu_write_site} {
        Vulkan::g_gpu_write_site = site;
    }
    ~WriteSite() {
        Vulkan::g_gpu_write_site = saved;
    }
    WriteSite(const WriteSite&) = delete;
    WriteSite& operator=(const WriteSite&) = delete;

private:
    u32 saved;
};

// The clock is read during this call, so a fence that lands late carries the time of its landing.
// Any selector other than GpuClock64 gets the core clock.
u64 ClockValue(u32 data_select, VAddr address) {
    if (data_select == static_cast<u32>(DataSelect::GpuClock64)) {
        QuarnNoteTimestamp("eop clock", address);
        return GetGpuClock64();
    }
    QuarnNoteTimestamp("eop perf", address);
    return GpuCoreClockTicks();
}

// Decodes an end-of-pipe event into its write (address, value, size) and interrupt.
template <typename Write, typename Interrupt>
void DecodeEop(const PM4CmdEventWriteEop& packet, Write&& write, Interrupt&& interrupt) {
    // The same decoding serves two passes: NotePendingFences records the write ahead of time with
    // an interrupt callback that does nothing, and SignalEop performs both later. A clock value is
    // read anew in each pass, so the two can differ.
    const VAddr address = packet.Address();
    const auto data_select = static_cast<u32>(packet.data_sel);
    switch (packet.data_sel) {
    case DataSelect::None:
        break;
    case DataSelect::Data32Low:
        write(address, u64{packet.data_lo}, 4u);
        break;
    case DataSelect::Data64:
        write(address, packet.Data(), 8u);
        break;
    case DataSelect::GpuClock64:
    case DataSelect::PerfCounter:
        write(address, ClockValue(data_select, address), 8u);
        break;
    default:
        UNREACHABLE();
    }
    // The interrupt comes after the write, so a guest handler that it wakes finds the label
    // already updated.
    switch (packet.int_sel) {
    case InterruptSelect::None:
        break;
    case InterruptSelect::IrqOnly:
        ASSERT(packet.data_sel == DataSelect::None);
        interrupt();
        break;
    case InterruptSelect::IrqWhenWriteConfirm:
        interrupt();
        break;
    default:
        UNREACHABLE();
    }
}

// Decodes the label write of an end-of-shader event; a GDS store is the caller's.
template <typename Write>
void DecodeEos(const PM4CmdEventWriteEos& packet, Write&& write) {
    switch (packet.command) {
    case PM4CmdEventWriteEos::Command::GdsStore:
        // NotePendingFences therefore records nothing for a GDS store, and RunEventWriteEos does
        // the store itself because the value must be read through the rasterizer.
        break;
    case PM4CmdEventWriteEos::Command::SignalFence:
        write(packet.Address(), u64{packet.data}, 4u);
        break;
    default:
        UNREACHABLE_MSG("Unknown command {}", static_cast<u32>(packet.command));
    }
}

// QUARN_EOP_RANGE_TRACE: fence writes into [start, end), with a counter's value.
void TraceEopWrite(VAddr address, u64 value) {
    struct Range {
        u64 start = 0;
        u64 end = 0;
        u64 counter = 0;
    };
    // Parsed once as "start:end:counter" in hex; "1000:2000" traces 0x1000 up to but not including
    // 0x2000, without a counter. If the variable is unset, end stays 0 and no address passes the
    // range test.
    static const Range range = [] {
        Range parsed;
        const char* cursor = std::getenv("QUARN_EOP_RANGE_TRACE");
        u64* fields[] = {&parsed.start, &parsed.end, &parsed.counter};
        for (u64* field : fields) {
            if (cursor == nullptr || *cursor == '\0') {
                break;
            }
            char* end = nullptr;
            *field = std::strtoull(cursor, &end, 16);
            // The field is already stored here, so the last number needs no colon after it; fields
            // not reached stay 0.
            if (end == cursor || *end != ':' || end[1] == '\0') {
                break;
            }
            cursor = end + 1;
        }
        return parsed;
    }();
    static std::atomic<u32> lines{0};
    static std::once_flag started;
    static Clock::time_point t0;
    // The short-circuit means only writes inside the range use up the 4000 lines.
    if (address < range.start || address >= range.end || lines.fetch_add(1) >= 4000) {
        return;
    }
    // The first traced write sets the zero point for the times of all later lines.
    std::call_once(started, [] { t0 = Clock::now(); });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const u64 counter =
        range.counter != 0 ? GuestAccess::Load<u64>(range.counter, "EOP trace counter") : 0;
    std::printf("EOP trace: t=%.2f ms label %#llx = %#llx, counter %llu, thread %lu\n", ms,
                static_cast<unsigned long long>(address), static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(counter),
                static_cast<unsigned long>(pthread_self()));
}

// A fence or label write: logged, then through the host's backing write on
// whichever thread it lands.
void PerformFenceWrite(VAddr address, u64 value, u32 size) {
    // Trace and log entries are made before the write itself. The log and the write take the first
    // size bytes of the value, which on a little-endian host are its low bytes.
    TraceEopWrite(address, value);
    QuarnWriteLog::Note(address, &value, size, QuarnWriteLog::Source::Fence);
    GuestAccess::WriteLabel(address, &value, size, "fence write");
}

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

// Raises the end-of-pipe interrupt, or withholds it during a QUARN_TEST_LATE_IRQ period.
void SignalEopInterrupt() {
    struct Hold {
        PeriodicTest late{"QUARN_TEST_LATE_IRQ", "Test: end-of-pipe interrupts held %u ms every %u s\n"};
        std::mutex mutex;
        bool holding = false;
        u32 held = 0;
    };
    static Hold hold;
    // With the test off, the interrupt goes straight out and the mutex is never touched.
    if (hold.late.milliseconds == 0) {
        Irq().Signal(Platform::InterruptId::GfxEop);
        return;
    }
    std::unique_lock lock{hold.mutex};
    // Interrupts that arrive during a hold are counted, not dropped, so the guest gets as many as
    // were raised, only later.
    if (hold.holding) {
        ++hold.held;
        return;
    }
    if (hold.late.Due()) {
        hold.holding = true;
        ++hold.held;
        // Sleeps without the lock so other threads can go on adding to held. If three more
        // interrupts arrive during the sleep, four are signalled at the end. Holding is cleared
        // under the same lock as the loop, so no interrupt can be counted after the last release
        // and get stuck.
        std::thread{[] {
            hold.late.Sleep();
            std::scoped_lock release_lock{hold.mutex};
            for (; hold.held != 0; --hold.held) {
                Irq().Signal(Platform::InterruptId::GfxEop);
            }
            hold.holding = false;
        }}.detach();
        return;
    }
    // Released first so this signal does not run under the mutex.
    lock.unlock();
    Irq().Signal(Platform::InterruptId::GfxEop);
}

// Handlers that write guest memory directly call this first, so their write does not pass earlier
// recorded work, host copies or queued signals. The pipe is drained before the scheduler is waited
// on, because work still in the pipe has not yet reached the scheduler.
const DrawScheduler& WaitForHostCopies(Rasterizer& rasterizer) {
    rasterizer.DrainDrawPipe(261, 114, "WaitHostCopies");
    DrawScheduler& scheduler = rasterizer.Scheduler();
    scheduler.WaitHostCopies();
    scheduler.WaitDeferredSignals();
    return scheduler;
}

template <typename Packet>
Packet CopyOf(const void* payload) {
    // Copying avoids any alignment demand on the payload and gives deferred jobs a packet of their
    // own, since they can run after the payload is gone. The type must be trivially copyable.
    Packet packet;
    std::memcpy(&packet, payload, sizeof(Packet));
    return packet;
}

} // namespace

// Performs the write and then the interrupt at the moment of the call. RunEventWriteEop calls it
// from jobs, so it must not depend on the thread it runs on.
void SignalEop(const PM4CmdEventWriteEop& packet) {
    DecodeEop(packet, PerformFenceWrite, SignalEopInterrupt);
}

// Picks one of four ways to land the event: after the copies in the readback cache, after the
// scheduler's host copies when on the draw pipe thread, behind the last readback, or at once after
// waiting. All but the last return before the label is written.
void RunEventWriteEop(Rasterizer& rasterizer, const void* payload) {
    struct Switches {
        PeriodicTest stall{"QUARN_TEST_CP_STALL", "Test: command processor stalls %u ms every %u s\n"};
        bool async_fences = [] {
            const char* value = std::getenv("QUARN_ASYNC_FENCES");
            return value != nullptr && value[0] == '1';
        }();
        // On unless the variable starts with '0', while async_fences is off unless its variable
        // starts with '1'.
        bool defer = [] {
            const char* value = std::getenv("QUARN_DEFER_RAYCAST_FENCES");
            return value == nullptr || value[0] != '0';
        }();
        PeriodicTest late{"QUARN_TEST_LATE_TIMESTAMP",
                          "Test: a 64-bit end-of-pipe value %u ms late every %u s\n"};
        // With "lazy", a deferred fence does not force a flush, so its readback goes out with a
        // later submission.
        bool lazy_flush = [] {
            const char* value = std::getenv("QUARN_RAYCAST_FLUSH");
            return value != nullptr && std::strcmp(value, "lazy") == 0;
        }();
    };
    // The in-order handlers never run at the same time, so the timers need no lock.
    static Switches switches;

    if (switches.stall.Due()) {
        switches.stall.Sleep();
    }
    const auto packet = CopyOf<PM4CmdEventWriteEop>(payload);
    // Both calls come before the choice below because started, which tells whether this event
    // began a readback, decides whether its fence must be deferred.
    rasterizer.ProcessDownloadImages();
    const bool started = rasterizer.ReadBackEopResults();
    ReadbackCache& readbacks = rasterizer.Readbacks();
    const VAddr address = packet.Address();
    if (packet.data_sel != DataSelect::None) {
        // Announces the write before it lands. The sizes match those DecodeEop passes: 4 bytes for
        // Data32Low, 8 for the other data selectors.
        readbacks.NoteCpuWrite(address, packet.data_sel == DataSelect::Data32Low ? 4 : 8);
    }
    // An event without a readback of its own is still deferred while older fences are. Otherwise
    // fence B could land before fence A, which was issued first but is waiting for its data.
    const bool defer = switches.defer && (started || readbacks.DeferredFenceCount() != 0);

    if (switches.async_fences && !HostMaskBit(kNoCopyPoolFences)) {
        readbacks.AfterCopies([packet] { SignalEop(packet); });
        return;
    }
    // Queuing the signal behind the host copies spares the pipe thread a wait. Deferred events
    // skip this path, as they have to follow a readback too.
    if (rasterizer.OnDrawPipeThread() && !defer && !HostMaskBit(kDirectEopOnPipeThread)) {
        rasterizer.Scheduler().SignalAfterHostCopies([packet] { SignalEop(packet); });
        return;
    }
    WaitForHostCopies(rasterizer);

    // The selector is tested first so that other events don't use up the due time.
    const bool late = packet.data_sel == DataSelect::GpuClock64 && switches.late.Due();
    Common::UniqueFunction<void> job;
    if (late) {
        // The job itself returns at once; the detached thread delivers both the write and its
        // interrupt after the delay. The packet and the delay are captured by value because this
        // call will have ended by then.
        job = [packet, milliseconds = switches.late.milliseconds] {
            std::thread{[packet, milliseconds] {
                std::this_thread::sleep_for(std::chrono::milliseconds{milliseconds});
                SignalEop(packet);
            }}.detach();
        };
    } else {
        job = [packet] { SignalEop(packet); };
    }
    if (defer) {
        // The cache is told the address and value so that LandDeferredFenceFor can answer a wait
        // on this fence before it lands. A clock value is not known yet, so its size stays 0; an
        // event without a write passes address 0.
        VAddr fence_address = address;
        u64 fence_value = 0;
        u32 fence_size = 0;
        switch (packet.data_sel) {
        case DataSelect::None:
            fence_address = 0;
            break;
        case DataSelect::Data32Low:
            fence_value = packet.data_lo;
            fence_size = 4;
            break;
        case DataSelect::Data64:
            fence_value = packet.Data();
            fence_size = 8;
            break;
        default:
            break;
        }
        // A false result means the fence was not queued, and the job then runs below.
        if (readbacks.DeferUntilLastReadback(job, fence_address, fence_value, fence_size)) {
            // The fence depends on the readback begun by this event, so that work is submitted now
            // instead of waiting for a later flush. If only older readbacks are pending, no flush
            // is made here.
            if (started && !switches.lazy_flush) {
                rasterizer.Flush();
            }
            return;
        }
    }
    job();
}

void RunEventWriteEos(Rasterizer& rasterizer, const void* payload) {
    const auto packet = CopyOf<PM4CmdEventWriteEos>(payload);
    WaitForHostCopies(rasterizer);
    rasterizer.ProcessDownloadImages();
    const VAddr address = packet.Address();
    rasterizer.Readbacks().NoteCpuWrite(address, 4);
    NoteOvertake(&rasterizer, "end-of-shader label", address);
    // The GDS value is produced by the GPU, so Finish has to complete earlier work before it is
    // read. Only a single dword is supported. Such a store is not entered in the fence write log.
    if (packet.command == PM4CmdEventWriteEos::Command::GdsStore) {
        ASSERT(packet.GdsSize() == 1);
        rasterizer.Finish();
        const u32 value = rasterizer.ReadDataFromGds(packet.GdsIndex());
        GuestAccess::Store(address, value, "end-of-shader GDS store");
        return;
    }
    DecodeEos(packet, PerformFenceWrite);
}

void RunWriteData(Rasterizer& rasterizer, const void* payload) {
    WaitForHostCopies(rasterizer);
    PM4CmdWriteData packet;
    std::memcpy(&packet, payload, sizeof(packet));
    const VAddr destination = packet.Address();
    const u32 bytes = WriteDataBytes(packet);
    // The data words follow the packet struct directly, so the payload must hold the struct plus
    // the number of bytes WriteDataBytes returns.
    const auto* data = static_cast<const u8*>(payload) + sizeof(PM4CmdWriteData);
    NoteOvertake(&rasterizer, "write data", destination);
    QuarnWriteLog::Note(destination, data, bytes, QuarnWriteLog::Source::WriteData);
    QuarnWatchRange::Note("write data", 0, 0, destination, bytes);
    GuestAccess::Write(destination, data, bytes, "WRITE_DATA");
}

// The low address fields do double duty: for GDS they hold an offset, and for a Data source the
// source field holds the fill value. The last two CopyBuffer flags say whether the destination and
// the source, in that order, are in GDS.
void PerformDma(Rasterizer& rasterizer, const PM4DmaData& packet) {
    using Src = PM4DmaData::SrcSel;
    using Dst = PM4DmaData::DstSel;
    const auto memory_source = packet.src_sel == Src::Memory || packet.src_sel == Src::MemoryUsingL2;
    const auto memory_destination =
        packet.dst_sel == Dst::Memory || packet.dst_sel == Dst::MemoryUsingL2;
    const u32 bytes = packet.num_bytes;
    if (packet.src_sel == Src::Data && packet.dst_sel == Dst::Gds) {
        rasterizer.FillBuffer(packet.dst_addr_lo, bytes, packet.src_addr_lo_or_data, true);
    } else if (memory_source && packet.dst_sel == Dst::Gds) {
        rasterizer.CopyBuffer(packet.dst_addr_lo, packet.SrcAddress(), bytes, true, false);
    } else if (packet.src_sel == Src::Gds && memory_destination) {
        rasterizer.CopyBuffer(packet.DstAddress(), packet.src_addr_lo_or_data, bytes, false, true);
    } else if (packet.src_sel == Src::Data && memory_destination) {
        rasterizer.FillBuffer(packet.DstAddress(), bytes, packet.src_addr_lo_or_data, false);
    } else if (memory_source && memory_destination) {
        rasterizer.CopyBuffer(packet.DstAddress(), packet.SrcAddress(), bytes, false, false);
    } else {
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", static_cast<u32>(packet.src_sel),
                        static_cast<u32>(packet.dst_sel));
    }
}

void RunDmaData(Rasterizer& rasterizer, const void* payload) {
    // Lives to the end of the function so that everything PerformDma records carries the DMA tag.
    WriteSite site{kSiteDma};
    const auto packet = CopyOf<PM4DmaData>(payload);
    ASSERT(packet.das == 0);
    // Only a copy into guest memory could overtake earlier writes there, so GDS destinations skip
    // the wait.
    if (packet.dst_sel == PM4DmaData::DstSel::Memory ||
        packet.dst_sel == PM4DmaData::DstSel::MemoryUsingL2) {
        WaitForHostCopies(rasterizer);
        NoteOvertake(&rasterizer, "dma", packet.DstAddress());
    }
    PerformDma(rasterizer, packet);
}

void SignalFlip(Rasterizer& rasterizer, const void*) {
    // Lets queued end-of-pipe signals go out first, so the flip interrupt does not arrive ahead of
    // them.
    rasterizer.Scheduler().WaitDeferredSignals();
    NoteOvertake(&rasterizer, "flip interrupt", 0);
    Irq().Signal(Platform::InterruptId::GfxFlip);
}

void Liverpool::NotePendingWrite(VAddr address, u64 value, u32 bytes) {
    // The value field is 64 bits wide, so larger writes cannot be represented and are not tracked.
    if (bytes > 8) {
        return;
    }
    const u64 position = attached_rasterizer != nullptr && attached_rasterizer->UseDrawPipe()
                             ? attached_rasterizer->DrawPipeWritePosition()
                             : 0;
    pending_fences.push_back({address, value, bytes, position});
}

namespace {

template <typename Packet, typename Decode>
void NoteDecodedFences(Liverpool& liverpool, const Packet& packet, QuarnWriteLog::Source source,
                       Decode&& decode) {
    Rasterizer* rasterizer = liverpool.attached_rasterizer;
    const bool pipe = rasterizer != nullptr && rasterizer->UseDrawPipe();
    const u64 position = pipe ? rasterizer->DrawPipeWritePosition() : 0;
    auto& fences = liverpool.pending_fences;
    // Without a draw pipe, no fence waits behind a pipe position, so old entries are useless. With
    // one, entries are appended in pipe order, so dropping consumed ones from the front is enough.
    if (!pipe) {
        fences.clear();
    } else {
        const u64 consumed = rasterizer->DrawPipeReadPosition();
        while (!fences.empty() && fences.front().pipe_position <= consumed) {
            fences.pop_front();
        }
    }
    decode(packet, [&](VAddr address, u64 value, u32 size) {
        QuarnWriteLog::NoteIntent(address, &value, size, source);
        fences.push_back({address, value, size, position});
        if (rasterizer != nullptr) {
            rasterizer->NotePendingGpuWrite(address, size);
        }
    });
}

} // namespace

void Liverpool::NotePendingFences(const PM4CmdEventWriteEop& packet) {
    NoteDecodedFences(*this, packet, QuarnWriteLog::Source::EopDecoded,
                      [](const PM4CmdEventWriteEop& eop, auto&& write) {
                          // The empty callback keeps this pass free of interrupts; the real one is
                          // raised when the event lands.
                          DecodeEop(eop, write, [] {});
                      });
}

void Liverpool::NotePendingFences(const PM4CmdEventWriteEos& packet) {
    NoteDecodedFences(*this, packet, QuarnWriteLog::Source::EosDecoded,
                      [](const PM4CmdEventWriteEos& eos, auto&& write) { DecodeEos(eos, write); });
}

// Lets a reader see a fence value that is still queued in the draw pipe. The value is set only
// when the result is true.
bool Liverpool::PendingFenceValue(u64 address, u32& value) const {
    if (attached_rasterizer == nullptr || !attached_rasterizer->UseDrawPipe()) {
        return false;
    }
    const u64 consumed = attached_rasterizer->DrawPipeReadPosition();
    // Searches from the newest entry so that the last write to an address wins. The first consumed
    // entry ends the search, since the ones before it are at least as old.
    for (auto it = pending_fences.rbegin(); it != pending_fences.rend(); ++it) {
        if (it->pipe_position <= consumed) {
            return false;
        }
        // The whole dword must lie inside the write. For an 8-byte value 0x1111111122222222 at
        // 0x1000, a read at 0x1004 shifts by 32 bits and gives 0x11111111.
        if (it->addr <= address && address + 4 <= it->addr + it->size) {
            value = static_cast<u32>(it->value >> ((8 * (address - it->addr)) % 64));
            return true;
        }
    }
    return false;
}

// Returns true only if a deferred fence's known value already meets the wait, though memory does
// not hold it yet. In the "land" mode it waits for the fence to land and still returns false, so
// the caller has to test memory again.
bool Liverpool::LandDeferredFenceFor(const PM4CmdWaitRegMem& wait, const Regs&) {
    struct Landing {
        bool pass = [] {
            const char* value = std::getenv("QUARN_DEFERRED_WAITS");
            return value == nullptr || std::strcmp(value, "land") != 0;
        }();
        std::atomic<u32> landed{0};
        std::atomic<u64> waited_us{0};
        std::once_flag first;
        Clock::time_point last{};
    };
    static Landing landing;

    if (attached_rasterizer == nullptr || !wait.PollsMemory()) {
        return false;
    }
    const VAddr address = wait.Address();
    // A wait that memory already satisfies needs no help, and this test avoids draining the pipe
    // for it.
    if (wait.TestValue(GuestAccess::Load<u32>(address, "WAIT_REG_MEM poll"))) {
        return false;
    }
    ReadbackCache& readbacks = attached_rasterizer->Readbacks();
    if (readbacks.DeferredFenceCount() == 0) {
        return false;
    }
    // Work still in the pipe is run first, so the lookup below sees the fences it defers.
    attached_rasterizer->DrainDrawPipe(257, 1081, "LandDeferredFenceFor");
    u64 tick = 0;
    u32 value = 0;
    if (!readbacks.DeferredFenceTick(address, tick, &value)) {
        return false;
    }
    if (landing.pass) {
        return wait.TestValue(value);
    }
    const auto t0 = Clock::now();
    // A readback that was never submitted could not complete, so it is flushed before waiting for
    // its tick.
    if (readbacks.HasUnsubmittedReadback()) {
        attached_rasterizer->Flush();
    }
    readbacks.LandReadbacks(tick);
    landing.landed.fetch_add(1);
    const auto now = Clock::now();
    landing.waited_us.fetch_add(static_cast<u64>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count()));
    // The first landing starts the reporting window; each report then takes and clears both
    // totals.
    std::call_once(landing.first, [&] { landing.last = now; });
    if (now - landing.last >= std::chrono::nanoseconds{5'000'000'000}) {
        landing.last = now;
        std::printf("GPU waits on deferred fences (5 s): %u, %.2f ms waiting in all\n",
                    landing.landed.exchange(0),
                    static_cast<double>(landing.waited_us.exchange(0)) / 1000.0);
        std::fflush(stdout);
    }
    return false;
}

} // namespace AmdGpu

namespace AmdGpu {

namespace {

// The value a compute release writes, with its size; none for a GDS copy.
std::pair<u64, u32> ComputeReleaseValue(const PM4CmdReleaseMem& packet) {
    // A size of 0 tells the callers to write no label. Clocks are read during the call, so callers
    // should call this when the release lands.
    const VAddr address = packet.Address();
    switch (packet.data_sel) {
    case DataSelect::Data32Low:
        return {packet.data_lo, 4};
    case DataSelect::Data64:
        return {packet.Data(), 8};
    case DataSelect::GpuClock64:
        QuarnNoteTimestamp("release clock", address);
        return {GetGpuClock64(), 8};
    case DataSelect::PerfCounter:
        QuarnNoteTimestamp("release perf", address);
        return {GpuCoreClockTicks(), 8};
    case DataSelect::GdsStore:
        return {0, 0};
    default:
        UNREACHABLE();
    }
}

void SignalComputeInterrupt(const PM4CmdReleaseMem& packet, u32 pipe) {
    switch (packet.int_sel) {
    case 0:
        break;
    case 2:
    case 3:
        // The pipe number is added to the first compute interrupt, so pipe 2 raises Compute0RelMem
        // + 2; this relies on the ids being consecutive.
        Irq().SignalAsync(static_cast<Platform::InterruptId>(
            static_cast<u32>(Platform::InterruptId::Compute0RelMem) + pipe));
        break;
    default:
        UNREACHABLE();
    }
}

// A release's label, through the host's backing write on whichever thread
// it lands.
void StoreRelease(VAddr address, u64 value, u32 size) {
    GuestAccess::WriteLabel(address, &value, size, "compute release");
}

} // namespace

// Needs no rasterizer and waits for nothing, so ordering is up to the caller. The label is stored
// before the interrupt; a GDS copy gets only its interrupt here.
void SignalComputeRelease(const PM4CmdReleaseMem& packet, u32 pipe) {
    const auto [value, size] = ComputeReleaseValue(packet);
    if (size != 0) {
        StoreRelease(packet.Address(), value, size);
    }
    SignalComputeInterrupt(packet, pipe);
}

void RunComputeReleaseMem(Rasterizer& rasterizer, const void* payload) {
    const auto packet = CopyOf<PM4CmdReleaseMem>(payload);
    u32 pipe = 0;
    // The pipe number is appended to the payload right behind the packet, so whoever queues this
    // must put it there.
    std::memcpy(&pipe, static_cast<const u8*>(payload) + sizeof(PM4CmdReleaseMem), sizeof(pipe));
    const VAddr address = packet.Address();
    ReadbackCache& readbacks = rasterizer.Readbacks();
    constexpr VAddr kGranule = 0x10000;
    // Below 1 TiB, a label is tracked only if its 64 KiB block was written by the GPU: 0x12345
    // checks 0x10000 to 0x1FFFF. Other labels skip the cache notification.
    const bool tracked = address >= (VAddr{1} << 40) ||
                         readbacks.IsRangeGpuWritten(address & ~(kGranule - 1), kGranule);

    // A GDS store is left out because it needs the rasterizer to record a copy, which the queued
    // signal does not do.
    if (rasterizer.OnDrawPipeThread() && packet.data_sel != DataSelect::GdsStore &&
        !HostMaskBit(kDirectEopOnPipeThread)) {
        rasterizer.ProcessDownloadImages();
        NoteOvertake(&rasterizer, "compute release (recorder)", address);
        if (tracked) {
            readbacks.NoteCpuWrite(address, packet.data_sel == DataSelect::Data32Low ? 4 : 8);
        }
        // The value is worked out inside the job, so a clock release reports when it lands, not
        // when it was recorded.
        rasterizer.Scheduler().SignalAfterHostCopies([packet, pipe] {
            const auto [value, size] = ComputeReleaseValue(packet);
            if (size != 0) {
                StoreRelease(packet.Address(), value, size);
            }
            SignalComputeInterrupt(packet, pipe);
        });
        return;
    }

    WaitForHostCopies(rasterizer);
    rasterizer.ProcessDownloadImages();
    NoteOvertake(&rasterizer, "compute release", address);
    const auto [value, size] = ComputeReleaseValue(packet);
    if (packet.data_sel == DataSelect::GdsStore) {
        // The low 16 bits are the GDS byte offset and the high 16 bits the dword count: 0x00020010
        // copies 8 bytes from offset 0x10.
        const u32 data = packet.data_lo;
        rasterizer.CopyBuffer(address, data & 0xFFFF, (data >> 16) * 4, false, true);
    } else {
        if (tracked) {
            readbacks.NoteCpuWrite(address, size);
            QuarnWriteLog::Note(address, &value, size, QuarnWriteLog::Source::Fence);
        }
        StoreRelease(address, value, size);
    }
    SignalComputeInterrupt(packet, pipe);
}

} // namespace AmdGpu
